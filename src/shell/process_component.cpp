// "plugin:process|restart" and "plugin:process|exit".
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/json/writer.h"
#include "shell/component_args.h"
#include "shell/components.h"

namespace quarnel::shell {

namespace {

using commands::Responder;

// Handles "exit" and "restart". Neither command sends an answer when it succeeds, because the
// running process is gone.
class ProcessComponent final : public Component {
 public:
  // The executable's path is read now, before an update can replace the file: afterwards
  // /proc/self/exe names the old, deleted program.
  explicit ProcessComponent(std::vector<std::string> argv)
      : argv_(std::move(argv)), executable_(read_executable_path()) {}
  std::string_view name() const override { return "process"; }
  bool handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder) override {
    if (command == "exit") {
      Options o(&args, "plugin:process|exit");
      int code = 0;
      if (const json::Value* v = o.raw("code"); !json::is_absent(v)) {
        // Accepted codes are integers from -255 to 255. A string, a fraction or 256 is rejected as
        // an invalid i32, and the process keeps running.
        if (!v->is_integer() || (v->is_uint() && v->as_uint() > 255) ||
            (!v->is_uint() && v->as_negint() < -255)) {
          responder->reject(json::quoted(o.invalid("code", json::invalid_type(*v, "i32"))));
          return true;
        }
        code = v->is_uint() ? static_cast<int>(v->as_uint()) : static_cast<int>(v->as_negint());
      }
      // Nothing is saved at exit and running work is abandoned.
      std::fflush(nullptr);
      // _Exit skips atexit handlers and static destructors, so the flush above is the only thing
      // that writes buffered output.
      std::_Exit(code);
    }
    if (command == "restart") {
      std::vector<char*> argv;
      // execv needs mutable char pointers ending in a null entry. They point into argv_, which
      // outlives the call.
      for (auto& a : argv_) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::fflush(nullptr);
      // When the path could not be read at construction, the link itself is used.
      execv(executable_.empty() ? "/proc/self/exe" : executable_.c_str(), argv.data());
      // execv returns only on failure, so reaching this line means the image was not replaced and
      // errno holds the cause.
      responder->reject(json::quoted(fmt::format("Could not restart: {}", std::strerror(errno))));
      return true;
    }
    return false;
  }

 private:
  static std::string read_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty string marks a failed read, and restart then falls back to the link.
    return ec ? std::string() : p.string();
  }

  std::vector<std::string> argv_;
  std::string executable_;
};

}  // namespace

std::unique_ptr<Component> make_process_component(std::vector<std::string> argv) {
  return std::make_unique<ProcessComponent>(std::move(argv));
}

}  // namespace quarnel::shell
