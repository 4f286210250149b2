#include "cli/cli.h"
#include "cli/connect.h"
#include "cli/hosts.h"
#include "cli/import.h"
#include "cli/keys.h"
#include "cli/lock.h"
#include "cli/passphrase.h"
#include "cli/put.h"
#include "cli/run.h"
#include "cli/secrets.h"
#include "cli/sftp.h"
#include "cli/sync.h"
#include "cli/theme.h"
#include "cli/tunnel.h"
#include "cli/ui.h"

namespace cv::cli {

// Each command group adds its registration call here. Explicit calls, rather than static
// registrars in each file, keep the linker from dropping a command whose object file nothing
// else references.
void RegisterAll() {
  registerHostCommands();
  registerImportCommand();
  registerKeyCommands();
  registerLockCommands();
  registerPassphraseCommand();
  registerSecretsCommand();
  registerSyncCommand();
  registerConnectCommands();
  registerThemeCommand();
  registerRunCommands();
  registerTransferCommands();
  registerTunnelCommand();
  registerUICommand();
  registerSFTPCommand();
}

}  // namespace cv::cli
