// The page of a hidden window keeps running at full speed.
#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

TEST(Hidden, TimersKeepTheirRateAfterSecondsHidden) {
    Outcome visibility;
    int rate = -1;
    bool hidden = false;
    run_page(
        test_context(), {},
        [&](Application&) {
            ASSERT_TRUE(eval("window.startTicker(50);").ok());
            spin_for(4s);
            hidden = !gtk_widget_get_visible(GTK_WIDGET(find_window()));
            visibility = eval("return document.visibilityState;");
            // Ticks over two seconds, after four seconds hidden.
            Outcome before = eval("return window.ticks;");
            spin_for(2s);
            Outcome now = eval("return window.ticks;");
            if (before.ok() && now.ok()) rate = now.value->get<int>() - before.value->get<int>();
        },
        // As the program does in its test modes: every window hidden once ready.
        [](Application& app) {
            for (const Window& w : app.windows()) EXPECT_TRUE(w.hide());
        });
    EXPECT_TRUE(hidden);
    ASSERT_TRUE(visibility.ok()) << visibility;
    EXPECT_EQ(*visibility.value, "hidden");
    // 40 ticks at full speed; a throttled hidden page manages at most one a
    // second. The margin allows for a busy machine.
    EXPECT_GE(rate, 12);
}

TEST(Hidden, WindowsAreListedAndHiddenAndTheLoopEndsWithTheGivenCode) {
    std::vector<std::string> labels;
    bool hid_unknown = true;
    PageRun run = run_page(
        test_context(), {},
        [&](Application& app) {
            for (const Window& w : app.windows()) labels.push_back(w.label());
        },
        [&](Application& app) {
            auto windows = app.windows();
            ASSERT_EQ(windows.size(), 1u);
            EXPECT_TRUE(windows[0].hide());
            EXPECT_TRUE(windows[0].hide());  // hiding twice is no error
            hid_unknown = false;
        });
    EXPECT_EQ(labels, std::vector<std::string>{"main"});
    EXPECT_FALSE(hid_unknown);
    EXPECT_EQ(run.exit_code, kScenarioDone);  // the code given to Handle::exit
}

}  // namespace
}  // namespace zuv::shell
