#pragma once
// The tunnels screen: the vault's port forwards with their live state in this process, started
// and stopped through the `ui` command's tunnel Manager (so they outlive the screen), an add
// form of five fields, and deletion.

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/vault.h"
#include "tui/kit/program.h"
#include "tui/kit/textinput.h"
#include "tunnel/manager.h"

namespace cv::store {
class Store;
}

namespace cv::tui {

/// Makes the dialer for the host with this id.
using DialFunc = std::function<tunnel::Dialer(const std::string& host_id)>;

struct tickMsg {
  std::chrono::system_clock::time_point at;
};
struct tunnelStarted {
  std::string id;
  std::optional<base::Error> err;
};

struct startsInFlight {
  std::mutex mu;  // guards n
  std::condition_variable cv;
  int n = 0;
};

enum class tunnelMode { list, confirm, form };

struct tunnelForm {
  std::array<kit::TextInput, 5> inputs;
  int focus = 0;
  std::string err;

  tunnelForm();
  /// Empty fields, Kind "local", no error, focus on the first field.
  void reset();
  void moveFocus(int step);
};

/// The tunnel described by `form` for `store` (texts trimmed), with a free id; the first
/// problem as an error ("host is required", "local port must be 1–65535", ...).
[[nodiscard]] base::Result<model::Tunnel> build(const tunnelForm& form, const store::Store& store);

class Tunnels : public kit::Model {
 public:
  store::Store* store = nullptr;   // not owned
  tunnel::Manager* mgr = nullptr;  // not owned; shared with the ui loop
  DialFunc dial;
  std::vector<model::Tunnel> rows;
  int cursor = 0;
  int width = 0, height = 0;
  tunnelMode mode = tunnelMode::list;
  tunnelForm form;
  std::string status;
  bool statusErr = false;
  std::string pending;
  /// Starts still running on worker threads; they call into `mgr`, so whoever owns the manager
  /// waits for them (RunTunnels does) before it can go.
  std::shared_ptr<struct startsInFlight> inflight;

  /// Blocks until no start requested from this screen is still running.
  void waitStarts() const;

  kit::Cmd Init() override;
  kit::Cmd Update(const kit::Msg& msg) override;
  [[nodiscard]] std::string View() const override;

  /// Rows from the vault, cursor clamped.
  void reload();

 private:
  kit::Cmd updateList(const kit::KeyMsg& key);
  void updateConfirm(const kit::KeyMsg& key);
  kit::Cmd updateForm(const kit::Msg& msg, const kit::KeyMsg& key);
  kit::Cmd requestStart(const model::Tunnel& t);
  void save();
  [[nodiscard]] std::string viewList() const;
  [[nodiscard]] std::string viewForm() const;
};

[[nodiscard]] Tunnels NewTunnels(store::Store& store, tunnel::Manager& mgr, DialFunc dial);

/// The screen full screen until the user leaves it. Leaving stops no tunnel.
[[nodiscard]] base::Status RunTunnels(store::Store& store, tunnel::Manager& mgr, DialFunc dial);

/// The tunnel record as the engine's specification (no bind address: 127.0.0.1).
[[nodiscard]] tunnel::Spec tunnelSpec(const model::Tunnel& t);

}  // namespace cv::tui
