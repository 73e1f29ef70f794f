// Slow commands: a call of one waits until its window shows what the page
// did before it, and every call still runs in the order it came.
#include <string>
#include <vector>

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

// Keeps the window of the context from painting while it lives, so that a
// slow call's wait can only end by its bound.
class FrozenWindow {
public:
    FrozenWindow() : window_(gtk_widget_get_window(GTK_WIDGET(find_window()))) {
        g_object_ref(window_);
        gdk_window_freeze_updates(window_);
    }
    ~FrozenWindow() {
        gdk_window_thaw_updates(window_);
        g_object_unref(window_);
    }
    FrozenWindow(const FrozenWindow&) = delete;
    FrozenWindow& operator=(const FrozenWindow&) = delete;

private:
    GdkWindow* window_;
};

// The page changes how it looks, calls `slow` and then `fast` at once, and
// records the order of the answers and when each came.
constexpr const char* kSlowThenFast = R"js(
    document.body.style.background = document.body.style.background === "rgb(200, 40, 40)"
        ? "rgb(40, 40, 200)" : "rgb(200, 40, 40)";
    const start = performance.now();
    const answered = [];
    const note = (name) => () => answered.push({ name, after: performance.now() - start });
    await Promise.all([__zuvShell.invoke("slow", {}).then(note("slow")),
                       __zuvShell.invoke("fast", {}).then(note("fast"))]);
    return answered;)js";

struct Recorder {
    std::vector<std::string> ran;
    std::map<std::string, TestCommand> commands() {
        return {{"slow", [this](Call& c) { ran.push_back("slow"), c.resolve("null"); }},
                {"fast", [this](Call& c) { ran.push_back("fast"), c.resolve("null"); }}};
    }
};

TEST(SlowCommands, ACallThatCameAfterASlowOneRunsAndIsAnsweredAfterIt) {
    Recorder recorder;
    Outcome got;
    run_page(test_context(), recorder.commands(), [&](Application&) { got = eval(kSlowThenFast); }, {},
             nullptr, {"slow"});
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(recorder.ran, (std::vector<std::string>{"slow", "fast"}));
    ASSERT_EQ(got.value->size(), 2u);
    EXPECT_EQ((*got.value)[0]["name"], "slow");
    EXPECT_EQ((*got.value)[1]["name"], "fast");
}

TEST(SlowCommands, AWindowThatPaintsNothingHoldsTheCallOnlyForTheBound) {
    Recorder recorder;
    Outcome got;
    run_page(test_context(), recorder.commands(),
             [&](Application&) {
                 FrozenWindow frozen;
                 got = eval(kSlowThenFast);
             },
             {}, nullptr, {"slow"});
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(recorder.ran, (std::vector<std::string>{"slow", "fast"}));
    ASSERT_EQ(got.value->size(), 2u);
    const double waited = (*got.value)[0]["after"].get<double>();
    EXPECT_GE(waited, 0.9 * static_cast<double>(kFrameWait.count())) << "the call did not wait for the paint";
    EXPECT_LT(waited, static_cast<double>(kFrameWait.count()) + 10000.0);
    EXPECT_EQ((*got.value)[1]["name"], "fast");
}

// The window goes while a slow call waits: the call is answered once, by the
// shell, and does not run; a call behind it neither.
TEST(SlowCommands, AWindowClosedWhileACallWaitsDropsTheCallsBehindIt) {
    Recorder recorder;
    bool gone = false;
    PageRun run = run_page(test_context(), recorder.commands(),
                           [&](Application&) {
                               FrozenWindow frozen;
                               (void)eval(R"js(document.body.style.background = "rgb(200, 40, 40)";
                __zuvShell.invoke("slow", {}).catch(() => {});
                __zuvShell.invoke("fast", {}).catch(() => {});
                __zuvShell.window.current().close();
                return null;)js");
                               gone = wait_until([] { return find_window() == nullptr; });
                           },
                           {}, nullptr, {"slow"});
    EXPECT_TRUE(gone);
    EXPECT_EQ(run.exit_code, 0);  // the last window closed
    EXPECT_TRUE(recorder.ran.empty());
}

// The page reloads while a slow call waits: the call still runs, once, and
// the new page goes on.
TEST(SlowCommands, APageReloadedWhileACallWaitsLeavesItToRunOnce) {
    Recorder recorder;
    PageRun run;
    run_page(test_context(), recorder.commands(),
             [&](Application&) {
                 FrozenWindow frozen;
                 (void)eval(R"js(document.body.style.background = "rgb(200, 40, 40)";
                __zuvShell.invoke("slow", {}).catch(() => {});
                location.reload();
                return null;)js");
                 EXPECT_TRUE(wait_until([&] { return run.page_loads >= 2; }));
             },
             {}, &run, {"slow"});
    EXPECT_EQ(recorder.ran, (std::vector<std::string>{"slow"}));
    EXPECT_EQ(run.page_loads, 2);
}

}  // namespace
}  // namespace zuv::shell
