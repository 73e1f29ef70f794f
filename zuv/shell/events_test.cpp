// Events from the native side to the page's listeners.
#include <thread>

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

// The page's record of what its listeners received.
nlohmann::json received(const char* name) {
    // The name goes into the script text as it stands, so it has to be a plain property name of
    // window.
    Outcome o = eval(std::string("return window.") + name + ";");
    EXPECT_TRUE(o.ok()) << o;
    // An answer without a value becomes JSON null, whose size() is 0 and empty() is true, so the
    // polling loops below simply go on waiting.
    return o.value.value_or(nullptr);
}

TEST(Events, EmittedFromABackgroundThreadAreReceivedOnceInOrder) {
    std::thread emitter;
    nlohmann::json got, other;
    run_page(test_context(),
             {{"start_emitting",
               [&](Call& c) {
                   // The handle is taken before the thread starts and captured by value, so the
                   // thread does not touch the Call, which the command only borrows.
                   emitter = std::thread([h = c.handle()] {
                       for (int i = 1; i <= 3; ++i) {
                           // The key z comes before a on purpose: the listener records
                           // Object.keys, so a payload whose keys were sorted on the way would
                           // fail the comparison. The non-ASCII value checks the encoding too.
                           auto sent =
                               h.emit("test://tick", R"({"z":)" + std::to_string(i) + R"(,"a":"中"})");
                           EXPECT_TRUE(sent) << sent.error().message();
                       }
                       // With a null payload the listener's `e.payload || {}` gives an empty key
                       // list, where Object.keys(null) would throw.
                       EXPECT_TRUE(h.emit("test://tick", "null"));
                   });
                   // The answer does not wait for the thread, so the page's invoke may settle
                   // before the ticks have arrived; the wait in the scenario covers that.
                   c.resolve("null");
               }}},
             [&](Application& app) {
                 // Both listens are awaited before start_emitting is invoked, so no tick can be
                 // sent before its listener is registered.
                 Outcome listening = eval(R"(window.got = []; window.other = [];
                     await __zuvShell.event.listen("test://tick", (e) => window.got.push([e.event, Object.keys(e.payload || {}), e.payload]));
                     await __zuvShell.event.listen("test://other", (e) => window.other.push(e.payload));
                     await __zuvShell.invoke("start_emitting", {});)");
                 ASSERT_TRUE(listening.ok()) << listening;
                 EXPECT_EQ(app.listener_count("main"), 2u);
                 // Three numbered ticks and the null one make four. The result of the wait is not
                 // checked here, as a missing tick shows in the comparison at the end.
                 wait_until([&] { return received("got").size() >= 4; });
                 spin_for(300ms);  // anything more would be a second delivery
                 got = received("got");
                 other = received("other");
             });
    // Destroying a std::thread that is still joinable ends the program, so it is joined before the
    // test returns.
    emitter.join();
    EXPECT_EQ(got, nlohmann::json::parse(R"([
        ["test://tick", ["z","a"], {"z":1,"a":"中"}],
        ["test://tick", ["z","a"], {"z":2,"a":"中"}],
        ["test://tick", ["z","a"], {"z":3,"a":"中"}],
        ["test://tick", [], null]])"));
    EXPECT_EQ(other, nlohmann::json::array());
}

TEST(Events, ListenThenUnlistenLeavesNoListener) {
    nlohmann::json got;
    std::size_t listening = 0, after = 0;
    run_page(test_context(), {}, [&](Application& app) {
        ASSERT_TRUE(eval(R"(window.got = [];
            window.unlisten = await __zuvShell.event.listen("test://tick", (e) => window.got.push(e.payload));)")
                        .ok());
        listening = app.listener_count("main");
        Outcome removed =
            eval("await window.unlisten(); await window.unlisten();");  // the second is harmless
        EXPECT_TRUE(removed.ok()) << removed;
        after = app.listener_count("main");
        // Emitting succeeds even when no listener is left; the empty list below shows that nothing
        // was delivered.
        EXPECT_TRUE(app.handle().emit("test://tick", "1"));
        spin_for(300ms);
        got = received("got");
    });
    EXPECT_EQ(listening, 1u);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(got, nlohmann::json::array());
}

TEST(Events, AnUnlistenBeforeTheListenSettlesStillRemovesIt) {
    nlohmann::json got;
    // Starts at 1, so that a scenario that stops early cannot pass for one that counted no
    // listeners.
    std::size_t after = 1;
    // Promise callbacks run only after the current script step, so `removal` is still null when
    // `cancelled` is set. The callback then sees the flag and returns un(), and `settled` waits
    // for that promise too, so the listeners are counted after the removal.
    run_page(test_context(), {}, [&](Application& app) {
        // The page's own pattern: the unlisten is asked for at once, the
        // removal happens when the listen settles.
        Outcome o = eval(R"(window.got = [];
            let removal = null, cancelled = false;
            const settled = __zuvShell.event.listen("test://tick", (e) => window.got.push(e.payload))
              .then((un) => { if (cancelled) return un(); removal = un; });
            cancelled = true;
            if (removal) removal();
            await settled;)");
        ASSERT_TRUE(o.ok()) << o;
        after = app.listener_count("main");
        EXPECT_TRUE(app.handle().emit("test://tick", "1"));
        spin_for(300ms);
        got = received("got");
    });
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(got, nlohmann::json::array());
}

TEST(Events, AReloadedPageStartsWithoutTheOldListeners) {
    PageRun run;
    nlohmann::json got;
    std::size_t after_reload = 1;
    run_page(
        test_context(), {},
        [&](Application& app) {
            ASSERT_TRUE(eval(R"(await __zuvShell.event.listen("test://tick", () => {});)").ok());
            ASSERT_EQ(app.listener_count("main"), 1u);
            // The result is ignored, because the reload may take the page away before the script's
            // answer comes back.
            eval("location.reload();", 2s);
            // The first load counts as one and the reload as the second. Only then are the
            // listeners counted, before the new page registers its own.
            ASSERT_TRUE(wait_until([&] { return run.page_loads == 2; }));
            after_reload = app.listener_count("main");
            ASSERT_TRUE(eval(R"(window.got = [];
                await __zuvShell.event.listen("test://tick", (e) => window.got.push(e.payload));)")
                            .ok());
            EXPECT_TRUE(app.handle().emit("test://tick", R"("after")"));
            wait_until([&] { return !received("got").empty(); });
            // Leaves time for a second delivery, which would show if the old listener or a doubled
            // one were still served.
            spin_for(200ms);
            got = received("got");
        },
        {}, &run);
    EXPECT_EQ(after_reload, 0u);
    EXPECT_EQ(got, nlohmann::json::parse(R"(["after"])"));
}

// The web engine answers the page's messages out of a script context of its
// own that it drops after about ten idle seconds and makes anew on the next
// message. Answers held across such a renewal (the event pump, a command
// answered later) must still arrive, and the program must live through it.
TEST(Events, AnswersHeldWhileTheEngineRenewsItsScriptContextsArrive) {
    constexpr int kRounds = 3;
    // Each call is moved in here, so it outlives its command handler and can be answered rounds of
    // the main loop later.
    std::vector<Call> later;
    nlohmann::json got, answers;
    run_page(test_context(), {{"answer_later", [&](Call& c) { later.push_back(std::move(c)); }}},
             [&](Application& app) {
                 ASSERT_TRUE(eval(R"(window.got = []; window.answers = [];
                     await __zuvShell.event.listen("test://tick", (e) => window.got.push(e.payload));)")
                                 .ok());
                 for (int round = 1; round <= kRounds; ++round) {
                     // The invoke is not awaited: its answer is given only further down, so
                     // awaiting it here would hold up the scenario that has to give it.
                     ASSERT_TRUE(eval(R"(__zuvShell.invoke("answer_later", {}).then(
                         (v) => window.answers.push(v), (e) => window.answers.push("rejected: " + e));)")
                                     .ok());
                     ASSERT_TRUE(wait_until([&] { return later.size() == static_cast<std::size_t>(round); }));
                     // Nothing reaches the engine for longer than it keeps an idle context.
                     spin_for(12s);
                     later.back().resolve(std::to_string(round));
                     for (int i = 0; i < 20; ++i)
                         EXPECT_TRUE(app.handle().emit("test://tick", std::to_string(round * 100 + i)));
                     // The page's list is never cleared between rounds, so the expected size
                     // grows: 20, then 40, then 60.
                     ASSERT_TRUE(wait_until([&] { return received("got").size() == round * 20u; }));
                 }
                 got = received("got");
                 answers = received("answers");
             });
    ASSERT_EQ(got.size(), kRounds * 20u);
    // Round 1 starts at 1 * 100 + 0 = 100 and round 3 ends at 3 * 100 + 19 = 319.
    EXPECT_EQ(got.front(), 100);
    EXPECT_EQ(got.back(), kRounds * 100 + 19);
    // The answers are the round numbers as JSON; a rejected call would have left a string
    // beginning with "rejected: " in its place.
    EXPECT_EQ(answers, nlohmann::json::parse("[1, 2, 3]"));
}

TEST(Events, ListeningOutsideTheGrantIsRefused) {
    AppContext context = test_context();
    // Replaces the whole grant, so the window may ask whether it is maximized but may not listen.
    context.window.grant = {Permission::IsMaximized};
    Outcome o;
    std::size_t count = 1;
    run_page(context, {}, [&](Application& app) {
        // Both outcomes return a string, so the script succeeds either way and the text tells a
        // refusal from a listen that went through.
        o = eval(R"(try { await __zuvShell.event.listen("zuv://selftest", () => {}); return "listening"; }
            catch (e) { return e; })");
        count = app.listener_count("main");
    });
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_EQ(o.value->get<std::string>(), "窗口 main 没有获准订阅事件 zuv://selftest");
    EXPECT_EQ(count, 0u);
}

TEST(Events, EmittingNeedsJsonAndALiveApplication) {
    // Kept outside the scenario so that it outlives the application, which has ended once run_page
    // returns.
    std::optional<Handle> handle;
    run_page(test_context(), {}, [&](Application& app) {
        handle = app.handle();
        auto bad = app.handle().emit("test://tick", "{not json");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), ShellError::Kind::BadPayload);
    });
    ASSERT_TRUE(handle);
    auto late = handle->emit("test://tick", "1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ShellError::Kind::Closed);
    // The same rule holds for background tasks: once the application has ended, spawn reports an
    // error and takes no task.
    auto task = handle->spawn([] {});
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().message(), "界面外壳已经退出");
    handle->exit(3);  // harmless once ended
}

}  // namespace
}  // namespace zuv::shell
