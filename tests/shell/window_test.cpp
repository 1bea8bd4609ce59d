// The bridge, the page scheme, the security policy and the native dialogs in a real window.
#ifdef QUARNEL_HAS_SHELL

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/commands/app_state.h"
#include "core/json/writer.h"
#include "shell/app_config.h"
#include "shell/components.h"
#include "support/process.h"
#include "support/session_gen.h"
#include "window_harness.h"
#include "x_pointer.h"

namespace quarnel::shell {
namespace {

using testing::WindowHarness;

commands::FloatsAnswer float_answer(std::size_t values) {
  commands::FloatsAnswer out;
  out.values.resize(values);
  for (std::size_t i = 0; i < values; ++i)
    out.values[i] = static_cast<float>(i % 97) / 128.0f - 0.5f;
  out.head = R"({"peaks":)";
  out.tail = fmt::format(R"(,"total_frames":{},"sample_rate":48000}})", values);
  return out;
}

// Holds the "slow" command until the test opens it (or a minute has passed, so that a failed
// test cannot hang the suite).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;

  void wait() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
    open = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    entered = false;
    cv.notify_all();
  }
  bool was_entered() {
    std::lock_guard lock(mutex);
    return entered;
  }
};
Gate gate;
std::atomic<bool> held_sent{false};

// Sends 500 progress messages {"n": i} on the call's channel.
commands::Reply send_progress(commands::Context& ctx) {
  auto arg = ctx.args.value("onProgress");
  if (!arg) return commands::refusal_reply(arg.error());
  auto channel = ctx.platform.open_channel(**arg);
  if (!channel) return commands::refusal_reply(channel.error());
  for (int i = 0; i < 500; ++i) (*channel)->send("{\"n\":" + std::to_string(i) + "}");
  return std::string("\"done\"");
}

std::shared_ptr<commands::CommandTable> test_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_session_commands(*table);
  commands::register_export_commands(*table);
  table->add_sync("echo", [](commands::Context& ctx) -> commands::Reply {
    auto v = ctx.args.value("value");
    if (!v) return commands::refusal_reply(v.error());
    return (*v)->dump();
  });
  table->add_sync("hostile", [](commands::Context&) -> commands::Reply {
    return json::quoted(
        "\"); window.pwned = 1; (\"</script><script>window.pwned = 2</script>`${window.pwned = "
        "3}`");
  });
  table->add_async("progress", send_progress);
  table->add_sync("progress_sync", send_progress);
  table->add_sync("slow", [](commands::Context&) -> commands::Reply {
    gate.wait();
    return std::string("\"slow\"");
  });
  table->add_sync("stop_preview",
                  [](commands::Context&) -> commands::Reply { return std::string("\"stopped\""); });
  // Opens its channel and sends three messages once the gate opens.
  table->add_async("held_progress", [](commands::Context& ctx) -> commands::Reply {
    gate.wait();
    auto arg = ctx.args.value("onProgress");
    if (!arg) return commands::refusal_reply(arg.error());
    auto channel = ctx.platform.open_channel(**arg);
    if (!channel) return commands::refusal_reply(channel.error());
    for (int i = 0; i < 3; ++i) (*channel)->send(std::to_string(i));
    held_sent = true;
    return std::string("\"done\"");
  });
  table->add_sync_floats("generate_waveform", [](commands::Context& ctx) -> commands::FloatsReply {
    auto n = ctx.args.integer("numPoints");
    if (!n) return commands::refusal_reply(n.error());
    auto answer = float_answer(*n * 2);
    // Values JSON has no text for, each at its own place: a NaN with a payload, both
    // infinities, a negative zero and the smallest subnormal.
    if (auto special = ctx.args.optional_integer("special"); special && *special) {
      const std::uint32_t bits[] = {0x7fc12345u, 0x7f800000u, 0xff800000u, 0x80000000u, 1u};
      for (std::size_t i = 0; i < std::size(bits) && i < answer.values.size(); ++i)
        answer.values[i] = std::bit_cast<float>(bits[i]);
    }
    return answer;
  });
  return table;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!testing::ensure_display(&why)) GTEST_SKIP() << why;
    harness_ = new WindowHarness(test_table());
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    if (!harness_) GTEST_SKIP() << "no display";
  }

  std::string run(std::string_view body) { return harness_->run(body); }
  static std::string invoke(std::string_view cmd, std::string_view args = "{}") {
    return harness_->run(fmt::format(R"JS(
      try {{
        return {{ ok: await window.__QUARNEL_IPC__.invoke('{}', {}) }};
      }} catch (e) {{
        return {{ err: e }};
      }})JS",
                                     cmd, args));
  }

  static WindowHarness* harness_;
};

WindowHarness* WindowTest::harness_ = nullptr;

TEST_F(WindowTest, AnswersArriveAsTheCommandsJson) {
  // U+2028 may end a line in script text; as data it arrives unchanged.
  EXPECT_EQ(
      invoke("echo", R"({ value: { a: [1, 2.5, null, true], s: '한국어 "quoted" \\ \u2028' } })"),
      "{\"ok\":{\"a\":[1,2.5,null,true],\"s\":\"한국어 \\\"quoted\\\" \\\\ \xE2\x80\xA8\"}}");
  EXPECT_EQ(invoke("echo", "{ value: 'x', extra: 5 }"), R"({"ok":"x"})");
}

TEST_F(WindowTest, AnswersAreNeverRunAsScript) {
  EXPECT_EQ(
      run(R"JS(
      const value = await window.__QUARNEL_IPC__.invoke('hostile');
      await new Promise((r) => setTimeout(r, 50));
      return { pwned: window.pwned ?? null, value };)JS"),
      R"({"pwned":null,"value":"\"); window.pwned = 1; (\"</script><script>window.pwned = 2</script>`${window.pwned = 3}`"})");
}

TEST_F(WindowTest, UnknownCommandsAreRefusedNamingThem) {
  EXPECT_EQ(invoke("nope"), R"({"err":"command nope not found"})");
  EXPECT_EQ(invoke("Get_session_info"), R"({"err":"command Get_session_info not found"})");
  EXPECT_EQ(invoke("get_session_info "), R"({"err":"command get_session_info  not found"})");
}

TEST_F(WindowTest, BeforeAnyLoadThereIsNoSession) {
  EXPECT_EQ(invoke("get_session_info"), R"({"ok":null})");
  EXPECT_EQ(invoke("update_track_config", "{ tracks: [] }"),
            R"({"err":"Validation error: No session loaded"})");
}

TEST_F(WindowTest, PlatformCommandsFollowTheGrants) {
  EXPECT_EQ(invoke("plugin:app|version"), R"({"ok":"1.1.1"})");
  EXPECT_EQ(invoke("plugin:app|name"), R"({"ok":"Quarnel"})");
  EXPECT_EQ(
      invoke("plugin:fs|read_text_file", "{ path: '/etc/passwd' }"),
      R"({"err":"Command plugin:fs|read_text_file is not allowed by the application's permissions"})");
  EXPECT_EQ(invoke("plugin:menu|new"), R"({"err":"Command plugin:menu|new is not available"})");
  EXPECT_EQ(
      invoke("plugin:shell|open", "{ path: 'file:///etc/passwd' }"),
      R"({"err":"Not allowed to open file:///etc/passwd: only web, mail and telephone addresses are opened"})");
  EXPECT_EQ(invoke("plugin:dialog|ask", "{ title: 'T' }"),
            R"({"err":"command plugin:dialog|ask missing required key message"})");
}

TEST_F(WindowTest, ProgressArrivesInOrderBeforeTheAnswer) {
  // From a task-runtime worker (asynchronous command) and from the command thread.
  for (const char* command : {"progress", "progress_sync"}) {
    EXPECT_EQ(run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const seen = [];
      const channel = new ipc.Channel((m) => seen.push(m.n));
      const answer = await ipc.invoke('{}', {{ onProgress: channel }});
      const count = seen.length;
      const ordered = seen.every((n, i) => n === i);
      return {{ answer, count, ordered }};)JS",
                              command)),
              R"({"answer":"done","count":500,"ordered":true})")
        << command;
  }
}

TEST_F(WindowTest, ASlowCommandHoldsUpNeitherTheWindowNorPlatformNorPlaybackCommands) {
  // Sent without waiting: core commands before and after one that blocks, an asynchronous one
  // with progress, and platform commands. While "slow" blocks, the platform commands and a
  // playback command answer; the core commands behind it wait their turn.
  EXPECT_EQ(run(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      window.order = [];
      window.seen = [];
      const note = (name) => (value) => { window.order.push(name); return value; };
      const channel = new ipc.Channel((m) => window.seen.push([m.n, window.order.includes('progress')]));
      window.calls = [
        ipc.invoke('echo', { value: 1 }).then(note('echo 1')),
        ipc.invoke('slow').then(note('slow')),
        ipc.invoke('progress', { onProgress: channel }).then(note('progress')),
        ipc.invoke('echo', { value: 2 }).then(note('echo 2')),
      ];
      const version = await ipc.invoke('plugin:app|version').then(note('version'));
      const name = await ipc.invoke('plugin:app|name').then(note('name'));
      const stop = await ipc.invoke('stop_preview');
      return { version, name, stop, waiting: ['slow', 'progress', 'echo 2'].filter((c) => window.order.includes(c)) };)JS"),
            R"({"version":"1.1.1","name":"Quarnel","stop":"stopped","waiting":[]})");
  EXPECT_TRUE(harness_->pump_until([] { return gate.was_entered(); }));
  gate.release();
  EXPECT_EQ(run(R"JS(
      const answers = await Promise.all(window.calls);
      const at = (name) => window.order.indexOf(name);
      const progressFirst = window.seen.length === 500 &&
        window.seen.every(([n, answered], i) => n === i && !answered);
      return { answers, inOrder: at('echo 1') < at('slow') && at('slow') < at('echo 2') &&
               at('slow') < at('progress'), progressFirst };)JS"),
            R"({"answers":[1,"slow","done",2],"inOrder":true,"progressFirst":true})");
}

TEST_F(WindowTest, AProgressArgumentMustBeAPageChannel) {
  EXPECT_EQ(invoke("progress", "{ onProgress: 5 }"),
            R"({"err":"expected a progress channel created by the page"})");
}

TEST_F(WindowTest, AReloadedPageHearsNothingFromTheChannelsOfTheOldOne) {
  // A command of the old page reports after the reload, on a channel whose id the new page,
  // counting from 1 again, has given to a channel of its own.
  const std::string id = run(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const channel = new ipc.Channel(() => {});
      ipc.invoke('held_progress', { onProgress: channel });
      return channel.id;)JS");
  ASSERT_TRUE(harness_->pump_until([] { return gate.was_entered(); }));
  harness_->reload();
  EXPECT_EQ(run(fmt::format(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      window.heard = [];
      let channel;
      for (let i = 0; i < {}; i++) channel = new ipc.Channel((m) => window.heard.push(m));
      return channel.id;)JS",
                            id)),
            id);
  held_sent = false;
  gate.release();
  ASSERT_TRUE(harness_->pump_until([] { return held_sent.load(); }));
  // The new page's own channel, reporting after the old one, is heard.
  EXPECT_EQ(run(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      let own = 0;
      await ipc.invoke('progress', { onProgress: new ipc.Channel(() => own++) });
      return { own, heard: window.heard };)JS"),
            R"({"own":500,"heard":[]})");
}

TEST_F(WindowTest, WaveformPeaksArriveAsTheSameFloats) {
  // 2,048 points (4,096 values, 16,384 bytes) travel as binary, here in parts of 4,000 bytes
  // (the last one shorter); 100 points as JSON. Both hold the floats the back-end wrote.
  const std::size_t part = shell::Bridge::binary_part_bytes;
  shell::Bridge::binary_part_bytes = 4000;
  EXPECT_EQ(run(R"JS(
      const ipc = window.__QUARNEL_IPC__;
      const big = await ipc.invoke('generate_waveform', { numPoints: 2048 });
      const small = await ipc.invoke('generate_waveform', { numPoints: 100 });
      const expected = (i) => (i % 97) / 128 - 0.5;
      const same = (peaks) => Array.from(peaks).every((v, i) => v === expected(i));
      return {
        big: [Object.prototype.toString.call(big.peaks), big.peaks.length, same(big.peaks), big.total_frames],
        small: [Array.isArray(small.peaks), small.peaks.length, same(small.peaks)],
      };)JS"),
            R"({"big":["[object Float32Array]",4096,true,4096],"small":[true,200,true]})");
  shell::Bridge::binary_part_bytes = part;
}

TEST_F(WindowTest, BinaryPeaksKeepEveryBitOfValuesThatJsonCannotWrite) {
  EXPECT_EQ(run(R"JS(
      const answer = await window.__QUARNEL_IPC__.invoke('generate_waveform', { numPoints: 2048, special: 1 });
      const bits = new Uint32Array(answer.peaks.buffer, answer.peaks.byteOffset, 5);
      return [...bits].map((b) => b.toString(16)).concat(answer.peaks[5] === 5 / 128 - 0.5);)JS"),
            R"(["7fc12345","7f800000","ff800000","80000000","1",true])");
}

TEST_F(WindowTest, ThePageSchemeServesOnlyThePagesFiles) {
  auto config = build_app_config();
  ASSERT_TRUE(config);
  const std::string csp = json::quoted(config->csp_header());
  EXPECT_EQ(
      run(R"JS(
      const status = async (url) => {
        try { return (await fetch(url)).status; } catch (e) { return 'failed'; }
      };
      const page = await fetch('/index.html');
      return {
        page: page.status,
        csp: page.headers.get('Content-Security-Policy'),
        script: await status('/assets/page.js'),
        missing: await status('/assets/missing.js'),
        outside: await status('/etc/passwd'),
        climbing: await status('/assets/%2e%2e/%2e%2e/etc/passwd'),
        otherHost: await status('quarnel://elsewhere/index.html'),
      };)JS"),
      R"({"page":200,"csp":)" + csp +
          R"(,"script":200,"missing":404,"outside":404,"climbing":404,"otherHost":"failed"})");
}

TEST_F(WindowTest, TheSecurityPolicyStopsOutsideOrigins) {
  EXPECT_EQ(
      run(R"JS(
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        violations.push([e.effectiveDirective, e.blockedURI]));
      let fetched;
      try { await fetch('https://example.com/data.json'); fetched = 'yes'; } catch (e) { fetched = 'refused'; }
      const script = document.createElement('script');
      script.src = 'https://cdn.example.com/lib.js';
      const loaded = new Promise((r) => { script.onerror = () => r('refused'); script.onload = () => r('loaded'); });
      document.head.appendChild(script);
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true;';
      document.head.appendChild(inline);
      const scriptResult = await loaded;
      await new Promise((r) => setTimeout(r, 100));
      return { fetched, scriptResult, inlineRan: window.inlineRan ?? false, pageScriptRan: window.pageScriptRan,
               violations: violations.map((v) => v[0]).sort() };)JS"),
      R"({"fetched":"refused","scriptResult":"refused","inlineRan":false,"pageScriptRan":true,)"
      R"("violations":["connect-src","script-src-elem","script-src-elem"]})");
}

TEST_F(WindowTest, ThePageCannotNavigateAway) {
  run("location.href = 'https://example.com/'; return 1;");
  harness_->pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->app().view()), "quarnel://localhost/index.html");
  EXPECT_EQ(run("return document.getElementById('text').textContent;"), R"("harness")");
}

TEST_F(WindowTest, TheBridgeCannotBeReplacedInANormalRun) {
  EXPECT_EQ(run(R"JS(
      const before = window.__QUARNEL_IPC__;
      try { window.__QUARNEL_IPC__ = { invoke: () => 'fake' }; } catch (e) {}
      try { delete window.__QUARNEL_IPC__; } catch (e) {}
      return window.__QUARNEL_IPC__ === before && Object.isFrozen(before);)JS"),
            "true");
}

// Sets an environment variable (or, with nullptr, removes it) for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Open Folder waits a little for the opener: one that fails within that time (xdg-open with no
// way to open a folder exits with status 3) means no file manager was found; one that ends well,
// or still runs by then, opened the folder. Meanwhile the window, the platform commands and
// the commands behind it answer.
TEST_F(WindowTest, OpenFolderHearsWhetherTheOpenerFailed) {
  fixture::TempDir tmp("quarnel-opener");
  std::filesystem::create_directory(tmp / "bin");
  std::filesystem::create_directory(tmp / "out");
  EnvVar path("PATH", (tmp / "bin").c_str());
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  struct Case {
    const char* what;
    const char* opener;  // the stand-in xdg-open's script after "#!/bin/sh"
    const char* answer;
  };
  const Case cases[] = {
      {"no method available", "/bin/sleep 1; exit 3",
       R"({"err":"IO error: No file manager was found to open the folder"})"},
      {"opened", "/bin/sleep 1; exit 0", R"({"ok":null})"},
      {"still running", "exec /bin/sleep 4", R"({"ok":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::write_text(tmp / "bin" / "xdg-open", std::string("#!/bin/sh\n") + c.opener);
    std::filesystem::permissions(tmp / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    EXPECT_EQ(run(fmt::format(R"JS(
        const ipc = window.__QUARNEL_IPC__;
        const order = [];
        const reveal = ipc.invoke('reveal_in_finder', {{ path: {} }}).then(
          (ok) => ({{ ok }}), (err) => ({{ err }})).then((a) => (order.push('reveal'), a));
        await new Promise((r) => setTimeout(r, 200));
        await ipc.invoke('echo', {{ value: 1 }});
        order.push('echo');
        await ipc.invoke('plugin:app|version');
        order.push('version');
        return {{ answer: await reveal, order }};)JS",
                              json::quoted((tmp / "out").string()))),
              fmt::format(R"({{"answer":{},"order":["echo","version","reveal"]}})", c.answer));
  }
}

// The message dialog open now, if any (GTK keeps it as a toplevel).
GtkMessageDialog* open_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* it = windows; it; it = it->next)
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_MESSAGE_DIALOG(it->data);
  g_list_free(windows);
  return found;
}

std::string dialog_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST_F(WindowTest, AlertShowsANativeMessageBoxWithoutWaiting) {
  EXPECT_EQ(run("alert('Load preset failed: IO error: gone'); return 'went on';"), R"("went on")");
  GtkMessageDialog* dialog = nullptr;
  harness_->pump_until([&] { return (dialog = open_message_dialog()) != nullptr; });
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_text(dialog), "Load preset failed: IO error: gone");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quarnel");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  harness_->pump_until([] { return open_message_dialog() == nullptr; });
  EXPECT_EQ(open_message_dialog(), nullptr);
}

TEST_F(WindowTest, AskAnswersTheUsersChoice) {
  for (auto [response, expected] :
       {std::pair{GTK_RESPONSE_YES, "true"}, std::pair{GTK_RESPONSE_NO, "false"},
        std::pair{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
    auto answer = harness_->start(
        "return await window.__QUARNEL_IPC__.invoke('plugin:dialog|ask', { message: "
        "'Overwrite?', title: 'Overwrite Files?', kind: 'warning', yesButtonLabel: null, "
        "noButtonLabel: null });");
    GtkMessageDialog* dialog = nullptr;
    harness_->pump_until([&] { return (dialog = open_message_dialog()) != nullptr; });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog_text(dialog), "Overwrite?");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Overwrite Files?");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(harness_->pump_until([&] { return answer->done; }));
    EXPECT_EQ(answer->text, expected);
  }
}

// The overwrite question lists every file: however many, the box stays within the screen and
// its buttons within reach.
TEST_F(WindowTest, ALongQuestionStaysWithinTheScreen) {
  auto answer = harness_->start(
      "const names = Array.from({ length: 300 }, (_, i) => 'Track' + i + 'x'.repeat(150) + "
      "'.wav').join(', ');"
      "return await window.__QUARNEL_IPC__.invoke('plugin:dialog|ask', { message: names, "
      "title: 'Overwrite Files?', kind: 'warning' });");
  GtkMessageDialog* dialog = nullptr;
  harness_->pump_until([&] { return (dialog = open_message_dialog()) != nullptr; });
  ASSERT_NE(dialog, nullptr);
  harness_->pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); });
  GdkRectangle work;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
  EXPECT_LE(height, work.height);
  EXPECT_LE(width, work.width);
  EXPECT_TRUE(dialog_text(dialog).starts_with("Track0x"));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  ASSERT_TRUE(harness_->pump_until([&] { return answer->done; }));
  EXPECT_EQ(answer->text, "true");
}

// The label showing `text` among `widget` and its descendants.
GtkLabel* find_label(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget)))
    return GTK_LABEL(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkLabel* found = nullptr;
  for (GList* it = children; it && !found; it = it->next)
    found = find_label(GTK_WIDGET(it->data), text);
  g_list_free(children);
  return found;
}

// The pieces of `text` between white space that hold other than ASCII (here, Korean words).
std::vector<std::string> korean_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find_first_of(" \n", begin), text.size());
    const std::string_view word = text.substr(begin, end - begin);
    if (std::ranges::any_of(word, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      words.emplace_back(word);
    begin = end + 1;
  }
  return words;
}

// Each box is as wide as its text asks and within the screen: a short text on one line, each
// file name of a long question on one line (Korean ones too, not split between syllables),
// a name too long for any line broken only to fit the box, the Korean words beside it whole;
// a box without a parent window as wide as one with; only the long questions scroll.
TEST_F(WindowTest, MessageBoxesAreAsWideAsTheirTextWithinTheScreen) {
  auto names = [](auto name, const char* before, const char* after) {
    std::vector<std::string> list;
    std::string text = before;
    for (int i = 0; i < 300; ++i) {
      list.push_back(name(i));
      text += (i ? ", " : "") + list.back();
    }
    return std::pair{text + after, list};
  };
  const auto [english, english_names] =
      names([](int i) { return fmt::format("Track{:03}_Overhead_Left_take2.wav", i); },
            "The following files already exist and will be overwritten:\n\n", "\n\nContinue?");
  const auto [korean, korean_names] =
      names([](int i) { return fmt::format("{:03}_오버헤드_왼쪽_테이크2.wav", i); },
            "다음 파일이 이미 존재합니다:\n\n", "\n\n덮어쓰시겠습니까?");
  const std::string long_name = std::string(251, 'n') + ".wav";
  // Korean names, some with spaces, and among them an English name too long for any line.
  const char* kinds[] = {"보컬 메인", "스네어 위 마이크", "어쿠스틱 기타", "킥 바깥쪽",
                         "오버헤드 왼쪽"};
  std::string beside_long = "다음 파일이 이미 존재합니다:\n\n";
  for (int i = 0; i < 32; ++i) {
    if (i == 20) beside_long += std::string(200, 'n') + ".wav, ";
    beside_long +=
        fmt::format("{:02}_{}.wav{}", i, kinds[i % std::size(kinds)], i < 31 ? ", " : "");
  }
  beside_long += "\n\n덮어쓰시겠습니까?";
  std::string sentence = "Could not read the recording:";
  for (int i = 0; i < 12; ++i) sentence += " the card was taken out while a file was read;";
  std::string long_korean;
  for (int i = 0; i < 40; ++i) long_korean += "오버헤드";
  // Words of Hangul alone (no digit, no "_"), over several lines: none may break between its
  // syllables, as Hangul otherwise may.
  std::string hangul_only;
  for (int i = 0; i < 6; ++i)
    hangul_only +=
        "녹음 파일을 불러오는 동안 메모리카드가 빠졌습니다 카드를 다시 꽂고 "
        "불러오기를 눌러주세요 ";
  hangul_only += "계속하시겠습니까?";
  GdkRectangle work;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  // A word three fifths of the screen wide: a box holds it on one line, parent or not.
  std::string wide_word = "n";
  PangoLayout* measure =
      gtk_widget_create_pango_layout(GTK_WIDGET(harness_->app().main_window()), nullptr);
  for (int w = 0; w < work.width * 3 / 5; wide_word += 'n') {
    pango_layout_set_text(measure, wide_word.c_str(), -1);
    pango_layout_get_pixel_size(measure, &w, nullptr);
  }
  g_object_unref(measure);
  struct Case {
    const char* what;
    const char* command;  // through the page, or nullptr: a box without a parent window
    std::string message;
    std::vector<std::string> whole;  // what must stand on one line
    bool scrolls;
  };
  const Case cases[] = {
      {"question",
       "ask",
       "Delete snapshot \"Evening mix\"?",
       {"Delete snapshot \"Evening mix\"?"},
       false},
      {"message",
       "message",
       "CSV import failed: IO error: gone",
       {"CSV import failed: IO error: gone"},
       false},
      // As wide as its text asks, not only as its widest word: a few lines, no scrolling.
      {"a long text of short words", "message", sentence, {}, false},
      {"Korean question",
       "ask",
       "\"저녁 믹스\" 스냅샷을 삭제할까요?",
       {"\"저녁 믹스\" 스냅샷을 삭제할까요?"},
       false},
      {"no parent",
       nullptr,
       "Could not start: the page is missing",
       {"Could not start: the page is missing"},
       false},
      {"no parent, a wide word", nullptr, "Could not open " + wide_word, {wide_word}, false},
      {"300 names", "ask", english, english_names, true},
      {"300 Korean names", "ask", korean, korean_names, true},
      {"255-character name", "ask", "Overwrite " + long_name + "?", {}, false},
      {"Korean names beside a long English one", "ask", beside_long, korean_words(beside_long),
       false},
      {"a Korean text of Hangul-only words", "message", hangul_only, korean_words(hangul_only),
       false},
      {"a Korean name too long for any line",
       "ask",
       "이 파일을 덮어쓸까요? " + long_korean + ".wav",
       {"이 파일을 덮어쓸까요?"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const WindowHarness::Pending> answer;
    if (c.command) {
      answer = harness_->start(
          fmt::format("return await window.__QUARNEL_IPC__.invoke('plugin:dialog|{}', {{ message: "
                      "{}, title: 'Quarnel', kind: 'warning' }});",
                      c.command, json::quoted(c.message)));
    } else {
      show_message_box(nullptr, "Quarnel", c.message, GTK_MESSAGE_ERROR);
    }
    GtkMessageDialog* dialog = nullptr;
    harness_->pump_until([&] { return (dialog = open_message_dialog()) != nullptr; });
    ASSERT_NE(dialog, nullptr);
    harness_->pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); });
    harness_->pump_until([] { return false; }, std::chrono::milliseconds(100));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
    EXPECT_LE(width, work.width);
    EXPECT_LE(height, work.height);

    GtkLabel* label = find_label(GTK_WIDGET(dialog), c.message);
    ASSERT_NE(label, nullptr);
    PangoLayout* layout = gtk_label_get_layout(label);
    const std::string_view shown = gtk_label_get_text(label);
    int widest = 0;
    for (const std::string& piece : c.whole) {
      ASSERT_NE(shown.find(piece), std::string_view::npos) << piece;
      for (std::size_t begin = shown.find(piece); begin != std::string_view::npos;
           begin = shown.find(piece, begin + 1)) {
        const char* end = shown.data() + begin + piece.size();
        const int last_char = static_cast<int>(g_utf8_prev_char(end) - shown.data());
        int first = 0, last = 0, x = 0;
        pango_layout_index_to_line_x(layout, static_cast<int>(begin), FALSE, &first, &x);
        pango_layout_index_to_line_x(layout, last_char, FALSE, &last, &x);
        EXPECT_EQ(first, last) << piece << " is broken over lines " << first << " to " << last;
      }
      PangoLayout* alone = gtk_widget_create_pango_layout(GTK_WIDGET(label), piece.c_str());
      int piece_width = 0;
      pango_layout_get_pixel_size(alone, &piece_width, nullptr);
      g_object_unref(alone);
      widest = std::max(widest, piece_width);
    }
    EXPECT_GE(width, widest);
    // Nothing is cut off at the side, and what does not scroll is shown whole.
    int text_width = 0, text_height = 0;
    pango_layout_get_pixel_size(layout, &text_width, &text_height);
    GtkAllocation shown_area;
    gtk_widget_get_allocation(GTK_WIDGET(label), &shown_area);
    EXPECT_LE(text_width, shown_area.width);
    GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(label), GTK_TYPE_SCROLLED_WINDOW);
    GtkAdjustment* v =
        scroller ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)) : nullptr;
    const bool scrolls = v && gtk_adjustment_get_upper(v) > gtk_adjustment_get_page_size(v);
    EXPECT_EQ(scrolls, c.scrolls);
    // A text that fits is not put in a scrolling area, which would stand half the screen tall.
    EXPECT_EQ(scroller != nullptr, c.scrolls);
    if (!scrolls) {
      EXPECT_GE(shown_area.height, text_height);
    }

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    harness_->pump_until([] { return open_message_dialog() == nullptr; });
    if (answer) {
      ASSERT_TRUE(harness_->pump_until([&] { return answer->done; }));
    }
  }
}

// The file chooser that a native folder or file dialog opened, if any.
GtkFileChooserDialog* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* it = windows; it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER_DIALOG(it->data);
  g_list_free(windows);
  return found;
}

// The folder a chooser shows now.
std::string current_folder(GtkFileChooserDialog* dialog) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = folder ? folder : "(none: recent files)";
  g_free(folder);
  return out;
}

// The dialog opens in the folder the page gives (the one last chosen for that field), else in
// the home folder, never on the recent files, where a typed path does nothing.
TEST_F(WindowTest, TheFolderDialogAnswersTheChosenFolderOrNull) {
  fixture::TempDir chosen("quarnel-dialog");
  const std::string folder = chosen.path().string();
  for (bool choose : {true, false}) {
    const std::string start = choose ? "" : ", defaultPath: " + json::quoted(folder);
    auto answer = harness_->start(
        "return await window.__QUARNEL_IPC__.invoke('plugin:dialog|open', { options: { "
        "directory: true, multiple: false" +
        start + " } });");
    GtkFileChooserDialog* dialog = nullptr;
    harness_->pump_until([&] { return (dialog = open_file_chooser()) != nullptr; });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    const std::string opened_in = choose ? g_get_home_dir() : folder;
    harness_->pump_until([&] { return current_folder(dialog) == opened_in; });
    EXPECT_EQ(current_folder(dialog), opened_in);
    if (choose) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
      harness_->pump_until([&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool selected = name && folder == name;
        g_free(name);
        return selected;
      });
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(harness_->pump_until([&] { return answer->done; }));
    EXPECT_EQ(answer->text, choose ? json::quoted(folder) : "null");
  }
}

TEST_F(WindowTest, TheWindowHasItsSizeAndLimits) {
  GtkWindow* window = GTK_WINDOW(harness_->app().main_window());
  EXPECT_STREQ(gtk_window_get_title(window), "Quarnel");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1360);
  EXPECT_EQ(height, 860);
  gtk_window_resize(window, 400, 300);
  harness_->pump_until([] { return false; }, std::chrono::milliseconds(300));
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 1200);
  EXPECT_GE(height, 720);
  EXPECT_NE(gtk_window_get_default_icon_list(), nullptr);
}

// ---- Windows of their own -----------------------------------------------------------------
// A screen's size and window manager, and the user's language, belong to the whole process.
// Each case below runs in a child: this program again with just that case (registered only
// there), on an X server of its own, in the environment the case gives.

constexpr const char* kInsideVariable = "QUARNEL_WINDOW_TEST_INSIDE";
// "1366x768+40", "/off-corner" after it where windows open at (300, 200)
constexpr const char* kScreenVariable = "QUARNEL_WINDOW_TEST_SCREEN";

/// The environment of a Korean system.
const fixture::EnvChanges kKorean = {
    {"LANG", "ko_KR.UTF-8"}, {"LANGUAGE", "ko_KR:ko"}, {"LC_ALL", "ko_KR.UTF-8"}};

// Runs the case `inside` in a child on a screen "WIDTHxHEIGHT+PANEL[/off-corner]"; its failures,
// or its reason to skip, are this test's.
void run_inside(const std::string& inside, const std::string& screen, fixture::EnvChanges env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  env.push_back({kInsideVariable, inside});
  env.push_back({kScreenVariable, screen});
  env.push_back({"DISPLAY", std::nullopt});
  env.push_back({"WAYLAND_DISPLAY", std::nullopt});
  const auto child =
      fixture::run_process({self, "--gtest_filter=Inside." + inside}, fixture::Stderr::Merge, env);
  if (const auto skipped = child.output.find("Skipped\n");
      child.exit_code == 0 && skipped != std::string::npos) {
    const auto reason = skipped + 8;
    GTEST_SKIP() << child.output.substr(reason, child.output.find('\n', reason) - reason);
  }
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

testing::Screen screen_of_this_process() {
  testing::Screen screen;
  if (const char* spec = std::getenv(kScreenVariable)) {
    std::sscanf(spec, "%dx%d+%d", &screen.width, &screen.height, &screen.panel);
    screen.opens_off_corner = std::string_view(spec).ends_with("/off-corner");
  }
  return screen;
}

// The work area of the screen the window is on, and the window's whole rectangle on the
// screen, its window manager's frame and title bar included.
struct Placement {
  GdkRectangle work;
  GdkRectangle outer;
  int width;  // without the frame
  int height;
};
Placement placement(GtkWindow* window) {
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
  Placement p{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), shown),
                           &p.work);
  gdk_window_get_frame_extents(shown, &p.outer);
  gtk_window_get_size(window, &p.width, &p.height);
  return p;
}
bool within(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Runs `condition`, a script expression, in the page until it holds (up to 30 seconds).
bool page_shows(WindowHarness& h, const std::string& condition) {
  return h.run(fmt::format(R"JS(
      for (let i = 0; i < 1200; i++) {{
        if ({}) return true;
        await new Promise((r) => setTimeout(r, 25));
      }}
      return false;)JS",
                           condition)) == "true";
}

// What the page shows, for a failure's message.
std::string page_text(WindowHarness& h) {
  return h.run("return document.body.innerText.slice(0, 600);");
}

// Presses a button of the page by script and answers the folder chooser it opens with
// `folder`.
void choose_folder(WindowHarness& h, const std::string& button, const std::string& folder) {
  h.run(fmt::format("document.querySelector({}).click();", json::quoted(button)));
  GtkFileChooserDialog* dialog = nullptr;
  ASSERT_TRUE(h.pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }));
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
  ASSERT_TRUE(h.pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool selected = name && folder == name;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

// The updater of a build that finds no update, so that the header shows no failure.
class NoUpdate final : public Component {
 public:
  std::string_view name() const override { return "updater"; }
  bool handle(std::string_view command, const json::Value&,
              std::shared_ptr<commands::Responder> responder) override {
    if (command != "check") return false;
    responder->resolve("null");
    return true;
  }
};

// On a screen too small for the window's usual sizes: the window, its frame and title bar
// included, lies within the work area, wherever the window manager first put it; its minimum
// follows the room there is; and the page keeps its own minimum size, 1200 by 720, scrolling to
// what does not fit instead of squeezing it, and hiding nothing, so the configure view's Export
// button (at the far corner, beyond the window's edge on these screens) is reached with the
// mouse wheel and pressed with a click.
class SmallScreenInside : public ::testing::Test {
 public:
  void TestBody() override {
    const testing::Screen screen = screen_of_this_process();
    std::string why;
    if (!testing::ensure_display(&why, screen)) GTEST_SKIP() << why;
    fixture::TempDir tmp("quarnel-small-screen");
    const auto recording = fixture::SessionBuilder(tmp / "rec")
                               .format(fixture::WavFormat::pcm(8, 48000, 24))
                               .sd1_files({48000})
                               .write();
    EnvVar cache("XDG_CACHE_HOME", (tmp / "cache").c_str());
    std::vector<std::unique_ptr<Component>> updater;
    updater.push_back(std::make_unique<NoUpdate>());
    WindowHarness h(std::make_shared<commands::CommandTable>(commands::make_command_table()),
                    testing::application_page(), std::move(updater));
    testing::Pointer pointer;
    if (!pointer.usable()) GTEST_SKIP() << "the X server has no XTest: no pointer to drive";
    GtkWindow* window = GTK_WINDOW(h.app().main_window());
    ASSERT_TRUE(page_shows(h, "document.querySelector('.load-btn')"));

    // The window fits: as large as the work area allows, never larger, frame included.
    h.pump_until([&] { return within(placement(window).outer, placement(window).work); });
    const Placement p = placement(window);
    EXPECT_TRUE(within(p.outer, p.work))
        << "window " << p.outer.width << "x" << p.outer.height << "+" << p.outer.x << "+"
        << p.outer.y << ", work area " << p.work.width << "x" << p.work.height << "+" << p.work.x
        << "+" << p.work.y;
    const int room_width = p.work.width - (p.outer.width - p.width);
    const int room_height = p.work.height - (p.outer.height - p.height);
    EXPECT_EQ(p.width, std::min(1360, room_width));
    EXPECT_EQ(p.height, std::min(860, room_height));
    // Its minimum is the room there is where that is less than 1200 by 720.
    gtk_window_resize(window, 300, 200);
    h.pump_until([&] { return false; }, std::chrono::milliseconds(300));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, std::min(1200, room_width));
    EXPECT_EQ(height, std::min(720, room_height));
    gtk_window_resize(window, p.width, p.height);
    h.pump_until([&] { return false; }, std::chrono::milliseconds(300));

    ASSERT_NO_FATAL_FAILURE(choose_folder(h, ".browse-sd1", recording.sd1.string()));
    ASSERT_TRUE(page_shows(
        h, "document.querySelector('.sd1-path').value === " + json::quoted(recording.sd1.string())))
        << page_text(h);
    h.run("document.querySelector('.load-btn').click();");
    ASSERT_TRUE(page_shows(
        h, "document.querySelector('.track-scroll')?.getAttribute('aria-busy') === 'false'"))
        << page_text(h);

    // The page keeps its minimum size and scrolls to the rest: its views are laid out at least
    // 1200 by 720, however much less of them the window shows.
    const std::string extent = h.run(R"JS(
        const d = document.documentElement;
        return [d.scrollWidth, d.scrollHeight, d.clientWidth, d.clientHeight];)JS");
    int page_width = 0, page_height = 0;
    std::sscanf(extent.c_str(), "[%d,%d", &page_width, &page_height);
    EXPECT_GE(page_width, 1200) << "the page was squeezed (laid out, shown): " << extent;
    EXPECT_GE(page_height, 720) << "the page was squeezed (laid out, shown): " << extent;

    // Where the Export button is, in the page's visible part: [left, top, right, bottom,
    // visible width, visible height].
    auto where = [&] {
      const std::string text = h.run(R"JS(
          const r = document.querySelector('.bottom-bar .export-btn').getBoundingClientRect();
          const d = document.documentElement;
          return [r.left, r.top, r.right, r.bottom, d.clientWidth, d.clientHeight].map(Math.round);)JS");
      std::array<int, 6> v{};
      std::sscanf(text.c_str(), "[%d,%d,%d,%d,%d,%d]", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
      return v;
    };
    auto seen = [](const std::array<int, 6>& v) {
      return v[0] >= 0 && v[1] >= 0 && v[2] <= v[4] && v[3] <= v[5];
    };
    // Nothing is cut off where it cannot be scrolled to: no control sticks out of a box that
    // hides what overflows it (a box that scrolls stands for what it holds).
    EXPECT_EQ(h.run(R"JS(
        const clips = (style, axis) => /hidden|clip/.test(style['overflow' + axis]);
        const scrolls = (style) => /auto|scroll/.test(style.overflowX + style.overflowY);
        const hidden = [];
        for (const e of document.querySelectorAll('button, select, input, .phase-step')) {
          if (e.offsetParent === null) continue;
          let r = e.getBoundingClientRect();
          for (let a = e.parentElement; a; a = a.parentElement) {
            const style = getComputedStyle(a);
            const box = a.getBoundingClientRect();
            if ((clips(style, 'X') && (r.left < box.left - 1 || r.right > box.right + 1)) ||
                (clips(style, 'Y') && (r.top < box.top - 1 || r.bottom > box.bottom + 1))) {
              hidden.push(e.textContent.trim() || e.className);
              break;
            }
            if (scrolls(style)) r = box;
          }
        }
        return hidden;)JS"),
              "[]");
    // The page's top left corner on the screen.
    GtkWidget* view = GTK_WIDGET(h.app().view());
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
    if (!gtk_widget_get_has_window(view)) {
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      left += a.x;
      top += a.y;
    }
    // The wheel over the header, which scrolls nothing of its own.
    for (int turn = 0; turn < 200 && !seen(where()); ++turn) {
      const auto v = where();
      pointer.move(left + 200, top + 10);
      pointer.click(v[2] > v[4] ? 7 : v[3] > v[5] ? 5 : v[0] < 0 ? 6 : 4);
      h.pump_until([] { return false; }, std::chrono::milliseconds(30));
    }
    const auto v = where();
    ASSERT_TRUE(seen(v)) << "the Export button stays out of reach at " << v[0] << "," << v[1]
                         << " - " << v[2] << "," << v[3] << " in " << v[4] << "x" << v[5];
    const int x = left + (v[0] + v[2]) / 2;
    const int y = top + (v[1] + v[3]) / 2;
    EXPECT_TRUE(within({x, y, 1, 1}, placement(window).work));
    pointer.move(x, y);
    h.pump_until([] { return false; }, std::chrono::milliseconds(50));
    pointer.click(1);
    ASSERT_TRUE(page_shows(h, "document.querySelector('.export-panel')"))
        << "the click did not reach the Export button: " << page_text(h);

    // What the user sees, for a look at how it fits.
    h.pump_until([] { return false; }, std::chrono::milliseconds(500));
    const auto shots =
        std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).parent_path() /
        "window-shots";
    std::filesystem::create_directories(shots);
    const char* language = std::getenv("LANGUAGE");
    const std::string name = fmt::format("export-{}x{}{}{}-{}.png", screen.width, screen.height,
                                         screen.panel ? fmt::format("-panel{}", screen.panel) : "",
                                         screen.opens_off_corner ? "-off-corner" : "",
                                         language && *language == 'k' ? "ko" : "en");
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, screen.width,
                                                 screen.height);
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (shots / name).c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }
};

// GTK's own button labels, translated, where the page passes none; the page's where it does.
class KoreanBoxesInside : public ::testing::Test {
 public:
  void TestBody() override {
    std::string why;
    if (!testing::ensure_display(&why, screen_of_this_process())) GTEST_SKIP() << why;
    WindowHarness h(std::make_shared<commands::CommandTable>());
    const std::string_view locale = std::setlocale(LC_MESSAGES, nullptr);
    if (!locale.starts_with("ko"))
      GTEST_SKIP() << "no Korean locale ko_KR.UTF-8 (scripts/setup makes it)";
    struct Case {
      const char* what;
      std::string script;                               // empty: a box without a parent window
      std::vector<std::pair<int, std::string>> labels;  // response: the label as shown
    };
    const Case cases[] = {
        {"a question",
         "invoke('plugin:dialog|ask', { message: '덮어쓸까요?', kind: 'warning' })",
         {{GTK_RESPONSE_YES, "예"}, {GTK_RESPONSE_NO, "아니요"}}},
        {"a message",
         "invoke('plugin:dialog|message', { message: '불러오지 못했습니다' })",
         {{GTK_RESPONSE_OK, "확인"}}},
        {"a question with the page's labels",
         "invoke('plugin:dialog|ask', { message: '덮어쓸까요?', yesButtonLabel: '덮어쓰기', "
         "noButtonLabel: '그만두기' })",
         {{GTK_RESPONSE_YES, "덮어쓰기"}, {GTK_RESPONSE_NO, "그만두기"}}},
        {"a box without a parent window", "", {{GTK_RESPONSE_OK, "확인"}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::shared_ptr<const WindowHarness::Pending> answer;
      if (c.script.empty()) {
        show_message_box(nullptr, "Quarnel", "시작하지 못했습니다", GTK_MESSAGE_ERROR);
      } else {
        answer = h.start("return await window.__QUARNEL_IPC__." + c.script + ";");
      }
      GtkMessageDialog* dialog = nullptr;
      h.pump_until([&] { return (dialog = open_message_dialog()) != nullptr; });
      ASSERT_NE(dialog, nullptr);
      for (const auto& [response, label] : c.labels) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        ASSERT_NE(button, nullptr) << label;
        // The label as shown: without the mnemonic's mark, "예(Y)" for "예(_Y)".
        const std::string shown = gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(button))));
        EXPECT_TRUE(shown.starts_with(label)) << shown;
      }
      gtk_dialog_response(GTK_DIALOG(dialog), c.labels.front().first);
      h.pump_until([] { return open_message_dialog() == nullptr; });
      if (answer) {
        ASSERT_TRUE(h.pump_until([&] { return answer->done; }));
      }
    }
  }
};

// The cases above, registered in the child that runs them.
const bool inside_registered = [] {
  const char* inside = std::getenv(kInsideVariable);
  if (!inside) return false;
  const std::string_view name = inside;
  if (name == "SmallScreen") {
    ::testing::RegisterTest("Inside", "SmallScreen", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> SmallScreenInside* { return new SmallScreenInside(); });
  } else if (name == "KoreanBoxes") {
    ::testing::RegisterTest("Inside", "KoreanBoxes", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> KoreanBoxesInside* { return new KoreanBoxesInside(); });
  }
  return true;
}();

struct ScreenCase {
  const char* name;
  const char* screen;
  fixture::EnvChanges language;
};
class SmallScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(SmallScreen, TheWindowFitsAndTheExportButtonIsReachedAndPressed) {
  run_inside("SmallScreen", GetParam().screen, GetParam().language);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SmallScreen,
    ::testing::Values(
        ScreenCase{"Screen1024x768Korean", "1024x768+0", kKorean},
        // A laptop whose desktop keeps 40 pixels at the bottom for its panel.
        ScreenCase{"Screen1366x768WithAPanel", "1366x768+40", {}},
        // A window manager that opens the window where it was left, at (300, 200): as large as
        // the work area, it first reaches beyond it, and is moved in.
        ScreenCase{"Screen1366x768WithAWindowOpenedOffTheCorner", "1366x768+40/off-corner", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KoreanWindow, QuestionAndMessageBoxesHaveTheButtonLabelsOfTheUsersLanguage) {
  run_inside("KoreanBoxes", "1600x1000+0", kKorean);
}

}  // namespace
}  // namespace quarnel::shell

#endif  // QUARNEL_HAS_SHELL
