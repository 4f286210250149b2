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
Commands AllCommands() {
  Commands table;
  registerHostCommands(table);
  registerImportCommand(table);
  registerKeyCommands(table);
  registerLockCommands(table);
  registerPassphraseCommand(table);
  registerSecretsCommand(table);
  registerSyncCommand(table);
  registerConnectCommands(table);
  registerThemeCommand(table);
  registerRunCommands(table);
  registerTransferCommands(table);
  registerTunnelCommand(table);
  registerUICommand(table);
  registerSFTPCommand(table);
  return table;
}

}  // namespace cv::cli
