/*
 * Implements the `secrets` command, which opens the secret store and prints its references one per
 * line, in the order the store returns them.
 */
#include "cli/secrets.h"

#include "cli/access.h"
#include "cli/cli.h"
#include "secret/secret.h"

namespace cv::cli {
namespace {

base::Status runSecrets(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "secrets");
  CV_TRY(parse(fs, args));
  secret::Store secrets = CV_TRY(openSecrets(ctx));
  // A store not yet created is a normal state: it gives a hint and success.
  if (!secrets.Exists()) {
    *ctx.Stdout << "No secrets stored yet. Add one with: cv passwd <host>\n";
    return base::Ok();
  }
  for (const std::string& ref : CV_TRY(secrets.Refs())) *ctx.Stdout << ref << "\n";
  return base::Ok();
}

}  // namespace

void registerSecretsCommand(Commands& table) {
  registerCommand(table, "secrets", "list stored secret references", runSecrets);
}

}  // namespace cv::cli
