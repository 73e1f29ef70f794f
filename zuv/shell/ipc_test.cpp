// Commands from the page through the script interface and back.
#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "zuv/shell/test_harness.hpp"

namespace zuv::shell {
namespace {

using namespace testing;

// Stands for whoever reads a refusal by its wording. The English words match in either case, the
// Chinese ones byte for byte, and a match anywhere in the text is enough. The regex is static, so
// it is built once and not for each of the many texts checked.
bool matches_refusal_pattern(const std::string& text) {
    static const std::regex english("missing required key|invalid args", std::regex::icase);
    return std::regex_search(text, english) || text.find("缺少") != std::string::npos ||
           text.find("参数") != std::string::npos;
}

// The reply puts "zeta" before "alpha" and "y" before "b", so a step that sorted the keys would
// show. It also has nested null, an array and non-ASCII text, and no spaces, because
// JSON.stringify writes none and the last check compares the text byte for byte.
TEST(Commands, ResolveWithTheReplyInItsKeyOrder) {
    static constexpr const char* reply =
        R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,2,1],"中文":"值"})";
    Outcome got;
    run_page(test_context(), {{"ordered", [](Call& c) { c.resolve(reply); }}}, [&](Application&) {
        // The page turns the key order into arrays and a string before returning it. An
        // nlohmann::json object keeps its keys sorted, so returning r itself would lose what is
        // being tested.
        got = eval(R"(const r = await __zuvShell.invoke("ordered", {});
            return { keys: Object.keys(r), inner: Object.keys(r.alpha), text: JSON.stringify(r) };)");
    });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ((*got.value)["keys"], nlohmann::json::parse(R"(["zeta","alpha","mid","中文"])"));
    EXPECT_EQ((*got.value)["inner"], nlohmann::json::parse(R"(["y","b"])"));
    EXPECT_EQ((*got.value)["text"].get<std::string>(), reply);
}

// A command's own failure goes through reject and reaches the page's catch as an object, unlike
// refuse, whose plain text the next test checks.
TEST(Commands, RejectWithTheCommandsErrorRecordUnchanged) {
    Outcome got;
    run_page(test_context(), {{"get_entry", [](Call& c) { c.reject(R"({"message":"还没有解锁"})"); }}},
             [&](Application&) {
                 // If the call resolved by mistake, the script returns a bare string without a
                 // "type" key, so the checks below cannot pass.
                 got = eval(R"(try { await __zuvShell.invoke("get_entry", { uuid: "u" }); return "resolved"; }
            catch (e) { return { type: typeof e, keys: Object.keys(e), text: JSON.stringify(e) }; })");
             });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ((*got.value)["type"], "object");
    EXPECT_EQ((*got.value)["keys"], nlohmann::json::parse(R"(["message"])"));
    EXPECT_EQ((*got.value)["text"], R"({"message":"还没有解锁"})");
}

// Twelve bad calls are followed by two good ones in the same page, which shows that a refusal does
// not spoil later calls. Each command reads its arguments before it counts a run, so runs grows
// only when the arguments were accepted.
TEST(Commands, UnknownNamesAndUnreadableArgumentsAreRefusedBeforeAnythingRuns) {
    int runs = 0;
    std::map<std::string, TestCommand> commands{
        {"get_entry",
         [&](Call& c) {
             auto uuid = c.args().text("uuid");
             // Returning here keeps the count below untouched and ensures that resolve is not
             // called after a refusal.
             if (!uuid) return c.refuse(uuid.error());
             ++runs;
             c.resolve("null");
         }},
        {"set_poll_interval",
         [&](Call& c) {
             // The calls try -1, 2.5 and the text "20", and all three must fail here: no wrapping,
             // rounding or conversion from text. The number 20 passes and is answered as the JSON
             // number 20.
             auto seconds = c.args().u64("seconds");
             if (!seconds) return c.refuse(seconds.error());
             ++runs;
             c.resolve(std::to_string(*seconds));
         }},
        {"save_entry",
         [&](Call& c) {
             // kind is read before title. The call with recordKind and title therefore fails on
             // kind, the key that the expected list names for it.
             auto kind = c.args().text("kind");
             if (!kind) return c.refuse(kind.error());
             auto title = c.args().text("title");
             if (!title) return c.refuse(title.error());
             ++runs;
             c.resolve("null");
         }},
    };
    Outcome got;
    run_page(test_context(), commands, [&](Application&) {
        // The first four names are near misses: an unknown word, a capital letter, a trailing
        // space and a prefix of save_entry. Names must match exactly. The calls are awaited one at
        // a time, so out[i] belongs to calls[i].
        got = eval(R"(const calls = [
              ["nope", {}], ["Set_poll_interval", { seconds: 20 }], ["get_entry ", { uuid: "u" }], ["save", {}],
              ["get_entry", {}], ["get_entry", { uuid: null }], ["get_entry", { uuid: 5 }], ["get_entry", ["u"]],
              ["set_poll_interval", { seconds: -1 }], ["set_poll_interval", { seconds: 2.5 }],
              ["set_poll_interval", { seconds: "20" }], ["save_entry", { recordKind: "login", title: "x" }],
              ["set_poll_interval", { seconds: 20 }], ["get_entry", { uuid: "u" }],
            ];
            const out = [];
            for (const [cmd, args] of calls) {
              try { out.push({ cmd, resolved: await __zuvShell.invoke(cmd, args) }); }
              catch (e) { out.push({ cmd, rejected: e }); }
            }
            return out;)");
    });
    ASSERT_TRUE(got.ok()) << got;
    const auto& out = *got.value;
    ASSERT_EQ(out.size(), 14u);
    // Which key each refusal must name ("" for an unknown command).
    const char* keys[] = {"",     "",     "",        "",        "uuid",    "uuid",
                          "uuid", "uuid", "seconds", "seconds", "seconds", "kind"};
    // The index runs over out and keys together, so a call added to the script needs its entry in
    // keys at the same place, and the bounds 12 and 14 must move with it.
    for (std::size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(out[i].dump());
        // out is const, and operator[] on a const json object requires the key to exist. This
        // assertion must come before the reads below.
        ASSERT_TRUE(out[i].contains("rejected"));
        ASSERT_TRUE(out[i]["rejected"].is_string());  // a plain text, not an error record
        std::string text = out[i]["rejected"].get<std::string>();
        EXPECT_TRUE(matches_refusal_pattern(text)) << text;
        // The refusal repeats the command name as the page sent it, including the trailing space
        // of "get_entry ".
        EXPECT_NE(text.find(out[i]["cmd"].get<std::string>()), std::string::npos) << text;
        // An empty entry means that no key is expected. For the others the leading space requires
        // the key to begin a word, so finding it at the end of a longer name is not enough.
        if (*keys[i]) {
            EXPECT_NE(text.find(std::string(" ") + keys[i]), std::string::npos) << text;
        }
    }
    EXPECT_EQ(out[12]["resolved"], 20);
    EXPECT_EQ(out[13]["resolved"], nullptr);
    // Only the last two calls got past their argument checks.
    EXPECT_EQ(runs, 2);
}

// A lone surrogate is tried as a value, inside an array, in a command name and in an event name.
// Each must be rejected promptly, not left pending. The fifth call carries a proper pair and must
// go through.
TEST(Commands, ArgumentsThatAreNoUnicodeTextAreRefusedAtOnce) {
    int runs = 0;
    Outcome got;
    run_page(test_context(), {{"echo", [&](Call& c) { ++runs, c.resolve(c.arguments().dump()); }}},
             [&](Application&) {
                 got = eval(R"(const calls = [
                       () => __zuvShell.invoke("echo", { text: "a\ud800" }),
                       () => __zuvShell.invoke("echo", { list: ["\udfff"] }),
                       () => __zuvShell.invoke("ec\ud800ho", {}),
                       () => __zuvShell.event.listen("zuv://\ud800", () => {}),
                       () => __zuvShell.invoke("echo", { text: "\ud83d\ude00" }),
                     ];
                     const out = [];
                     for (const call of calls) {
                       try { out.push({ resolved: await call() }); } catch (e) { out.push({ rejected: e }); }
                     }
                     return out;)",
                            10s);
             });
    ASSERT_TRUE(got.ok()) << got;
    const auto& out = *got.value;
    ASSERT_EQ(out.size(), 5u);
    // The first four are the malformed ones; the fifth is checked on its own below.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(out[i].dump());
        ASSERT_TRUE(out[i].contains("rejected") && out[i]["rejected"].is_string());
        std::string text = out[i]["rejected"].get<std::string>();
        EXPECT_TRUE(matches_refusal_pattern(text)) << text;  // the self-test's word for a refusal
    }
    EXPECT_EQ(out[0]["rejected"],
              "命令 echo 的参数读不出来：里面有落单的 UTF-16 代理项，不是合法的 Unicode 文本");
    // The pair d83d, de00 is one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, the emoji
    // expected here.
    EXPECT_EQ(out[4]["resolved"], nlohmann::json::parse(R"({"text":"😀"})"));
    EXPECT_EQ(runs, 1);  // only the well-formed call ran
}

// Sends ever deeper arguments, from exactly the bound to far past it, then one ordinary call to
// show that the page and the shell still work.
TEST(Commands, ArgumentsNestedDeeperThanTheBoundAreRefusedAndThePageGoesOn) {
    // Whole means the arguments came back complete, RefusedByTheShell means exactly the shell's
    // too-deep text, and Refused also accepts the text for arguments that could not be written as
    // JSON.
    enum class Then { Whole, RefusedByTheShell, Refused };
    const struct {
        std::size_t levels;
        Then then;
    } rows[] = {
        {kMaxArgumentDepth, Then::Whole},
        {kMaxArgumentDepth + 1, Then::RefusedByTheShell},
        {20000, Then::RefusedByTheShell},  // about the deepest the engine's JSON writer takes
        // Refused by the shell or already by the page's script, whose JSON
        // writer runs out of stack this deep (the engine's limit).
        {100000, Then::Refused},
    };
    std::string levels;
    // Writes the depths into the script as a comma-separated list, so the page works through the
    // rows in the same order and out[i] answers rows[i].
    for (const auto& row : rows) levels += (levels.empty() ? "" : ", ") + std::to_string(row.levels);
    int runs = 0;
    Outcome got;
    run_page(test_context(), {{"echo", [&](Call& c) { ++runs, c.resolve(c.arguments().dump()); }}},
             [&](Application&) {
                 // nested wraps from the inside out, arrays at odd levels and objects at even
                 // ones: nested(2) is [{"k":"x"}]. It loops instead of recursing, so building the
                 // value needs no deep stack. Only the length of an answer is returned, not the
                 // deep value. The final call stands outside the try, so its failure fails the
                 // whole script.
                 got = eval("const levels = [" + levels + R"(];
                     const nested = (n) => {
                       let v = "x";
                       for (let level = n; level >= 1; --level) v = level % 2 ? [v] : { k: v };
                       return v;
                     };
                     const out = [];
                     for (const n of levels) {
                       try { out.push({ resolved: JSON.stringify(await __zuvShell.invoke("echo", nested(n))).length }); }
                       catch (e) { out.push({ rejected: e }); }
                     }
                     out.push({ resolved: await __zuvShell.invoke("echo", { after: true }) });
                     return out;)",
                            20s);
             });
    ASSERT_TRUE(got.ok()) << got;
    const auto& out = *got.value;
    ASSERT_EQ(out.size(), std::size(rows) + 1);
    // Taken from the shell's own function, so the test follows a change of wording.
    const std::string too_deep = too_deep_arguments("echo").text;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].levels);
        SCOPED_TRACE(out[i].dump());
        // The length formula counts pairs of levels, 2 characters for [ ] and 6 for {"k": }, plus
        // 3 for "x": at 64 levels 32 * 8 + 3 = 259. It holds only for an even bound; at 3 levels
        // the length is 13 but the formula gives 11.
        if (rows[i].then == Then::Whole) {
            // 32 times [ ] and {"k": } around "x": the arguments arrived whole.
            EXPECT_EQ(out[i]["resolved"], rows[i].levels / 2 * (2 + 6) + 3);
            continue;
        }
        ASSERT_TRUE(out[i].contains("rejected") && out[i]["rejected"].is_string());
        const std::string text = out[i]["rejected"].get<std::string>();
        EXPECT_TRUE(matches_refusal_pattern(text)) << text;
        if (rows[i].then == Then::RefusedByTheShell)
            EXPECT_EQ(text, too_deep);
        else
            EXPECT_TRUE(text == too_deep || text.starts_with("命令 echo 的参数写不成 JSON：")) << text;
    }
    EXPECT_EQ(out.back()["resolved"], nlohmann::json::parse(R"({"after":true})"));
    EXPECT_EQ(runs, 2);  // the call at the bound and the one after
}

// Four ways for a command to go wrong: no answer, an exception, several answers and an answer that
// is not JSON. In each case the page's promise must settle, since the script awaits the calls in
// turn and would otherwise stop at the first one.
TEST(Commands, ACallLeftUnansweredOrFailingIsStillAnsweredOnce) {
    Outcome got;
    run_page(test_context(),
             {{"forgets", [](Call&) {}},
              {"throws", [](Call&) { throw std::runtime_error("boom"); }},
              {"twice",
               [](Call& c) {
                   // The first answer counts: the page is expected to see 1, and neither the
                   // second resolve nor the reject.
                   c.resolve("1");
                   c.resolve("2");
                   c.reject("3");
               }},
              {"bad_json", [](Call& c) { c.resolve("{not json"); }}},
             [&](Application&) {
                 got = eval(R"(const out = [];
                     for (const cmd of ["forgets", "throws", "twice", "bad_json"]) {
                       try { out.push(["resolved", await __zuvShell.invoke(cmd, {})]); }
                       catch (e) { out.push(["rejected", e]); }
                     }
                     return out;)");
             });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(*got.value, nlohmann::json::parse(R"([
        ["rejected", "命令 forgets 没有给出回答"],
        ["rejected", "命令 throws 执行时出了意外"],
        ["resolved", 1],
        ["rejected", "命令 bad_json 的回答不是合法的 JSON"]])"));
}

// A command that answers from the worker pool after `ms` milliseconds, or,
// given a gate, once the gate is open (bounded: 30 s).
TestCommand slow_command(std::thread::id main_thread, std::shared_ptr<std::atomic<bool>> gate = nullptr) {
    // The gate is captured as a shared_ptr copy, here and again in the pool task, so the flag
    // lives as long as a task that may still read it.
    return [main_thread, gate](Call& call) {
        auto n = call.args().u64("n");
        auto ms = call.args().u64("ms");
        // Both numbers are required even with a gate, although ms is not waited on then.
        if (!n || !ms) return call.refuse({"bad test arguments"});
        // The handle must be taken before the next statement, which moves call into the task.
        // After that move the reference no longer holds the call to be answered.
        Handle handle = call.handle();
        auto spawned = handle.spawn([call = std::move(call), n = *n, ms = *ms, main_thread, gate]() mutable {
            if (gate) {
                // After the deadline the task answers anyway, so a gate that never opens does not
                // hold a pool thread for good.
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!*gate && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            // Compares with the thread id given by the test and sends the result along, so the
            // page's answer itself shows where the work ran.
            bool on_pool = std::this_thread::get_id() != main_thread;
            call.resolve(R"({"n":)" + std::to_string(n) + R"(,"on_pool":)" + (on_pool ? "true" : "false") +
                         "}");
        });
        // ASSERT_TRUE returns from this lambda only. The test function runs on, but is already
        // marked as failed.
        ASSERT_TRUE(spawned) << spawned.error().message();
    };
}

// Answers with its `n`; given a gate, opens it once it has answered.
TestCommand echo_command(std::shared_ptr<std::atomic<bool>> gate = nullptr) {
    return [gate](Call& call) {
        // A missing or unreadable n is answered as 0 and not refused.
        auto n = call.args().u64("n");
        call.resolve(R"({"n":)" + std::to_string(n.value_or(0)) + "}");
        // Set only after resolve, so a gated slow command cannot answer before this one has.
        if (gate) *gate = true;
    };
}

// The order is forced by the gate, not by timing: the slow call is sent first but can answer only
// after the echo. If slow commands blocked the main loop, echo would not run while slow waits.
TEST(Commands, AWorkerPoolCommandRepliesLaterWhileOthersGoOn) {
    Outcome got;
    // The slow answer waits on the pool until the fast one has been given.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // The thread id is read here, on the thread that calls run_page, and not inside the command.
    run_page(test_context(),
             {{"slow", slow_command(std::this_thread::get_id(), gate)}, {"echo", echo_command(gate)}},
             [&](Application&) {
                 // Each then notes its name when its own answer arrives, so order records
                 // arrivals, while Promise.all returns the answers in the order of the calls.
                 got = eval(R"(const order = [];
                     const slow = __zuvShell.invoke("slow", { n: 1, ms: 400 }).then((r) => { order.push("slow"); return r; });
                     const fast = __zuvShell.invoke("echo", { n: 2 }).then((r) => { order.push("fast"); return r; });
                     const [s, f] = await Promise.all([slow, fast]);
                     return { order, s, f };)");
             });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ((*got.value)["order"], nlohmann::json::parse(R"(["fast","slow"])"));
    EXPECT_EQ((*got.value)["s"], nlohmann::json::parse(R"({"n":1,"on_pool":true})"));
    EXPECT_EQ((*got.value)["f"], nlohmann::json::parse(R"({"n":2})"));
}

// Every tenth call is slow, 30 of the 300, with delays from 5 to 65 ms: call 20 waits 5 + 6 * 10 =
// 65 ms and call 70 only 5 ms. Answers therefore arrive out of order. Promise.all keeps the order
// of the calls, so element i equals i only if each answer found its own promise.
TEST(Commands, ManyCallsOutstandingAtOnceEachGetTheirOwnAnswer) {
    Outcome got;
    run_page(test_context(), {{"slow", slow_command(std::this_thread::get_id())}, {"echo", echo_command()}},
             [&](Application&) {
                 got = eval(R"(const calls = [];
                     for (let i = 0; i < 300; i++)
                       calls.push(i % 10 === 0 ? __zuvShell.invoke("slow", { n: i, ms: 5 + (i % 7) * 10 })
                                               : __zuvShell.invoke("echo", { n: i }));
                     return (await Promise.all(calls)).map((r) => r.n);)");
             });
    ASSERT_TRUE(got.ok()) << got;
    ASSERT_EQ(got.value->size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ((*got.value)[i], i);
}

// Goes around the script interface in three ways: posting straight to the message handler, posting
// from an iframe, and trying to replace the interface. The command must not run in any of them,
// which is why recorded is checked after all three.
TEST(Commands, MessagesNotFromTheShellsOwnScriptAreDropped) {
    int recorded = 0;
    Outcome got, frame, frozen;
    run_page(test_context(), {{"record", [&](Call& c) { ++recorded, c.resolve("null"); }}},
             [&](Application&) {
                 // The same command is posted without t, with a made-up t, and as an object
                 // instead of JSON text. The replies are turned into strings because JSON has no
                 // undefined and would write null in an array.
                 got = eval(R"(const post = (m) => window.webkit.messageHandlers.zuv.postMessage(m);
            const body = { d: "x", k: "invoke", cmd: "record", args: {} };
            const replies = [];
            replies.push(String(await post(JSON.stringify(body))));
            replies.push(String(await post(JSON.stringify({ ...body, t: "0123456789abcdef0123456789abcdef" }))));
            replies.push(String(await post({ ...body, t: "" })));
            return replies;)");
                 // Polls for up to 200 * 25 ms = 5 s until the frame has stored its findings. It
                 // asks whether the key "reply" exists, not for its value, so any stored reply
                 // ends the wait.
                 frame = eval(R"(const f = document.createElement("iframe");
            f.src = "/frame.html";
            document.body.appendChild(f);
            for (let i = 0; i < 200 && !(window.frameSaw && "reply" in window.frameSaw); i++)
              await new Promise((r) => setTimeout(r, 25));
            return window.frameSaw || null;)");
                 // Writing to a frozen object throws in strict mode and is ignored otherwise. Each
                 // attempt has its own try, so one exception does not skip the next attempt, and
                 // the result is judged by what is left.
                 frozen = eval(R"(const before = window.__zuvShell;
            try { window.__zuvShell = null; } catch (_) {}
            try { delete window.__zuvShell; } catch (_) {}
            try { before.invoke = null; } catch (_) {}
            try { before.window.current().close = null; } catch (_) {}
            return { same: window.__zuvShell === before, frozen: Object.isFrozen(before) && Object.isFrozen(before.event),
                     invoke: typeof before.invoke, close: typeof before.window.current().close };)");
             });
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(*got.value, nlohmann::json::parse(R"(["undefined","undefined","undefined"])"));
    ASSERT_TRUE(frame.ok()) << frame;
    EXPECT_EQ((*frame.value)["shell"], "undefined");  // the frame gets no script interface
    EXPECT_EQ((*frame.value)["reply"], "undefined");
    EXPECT_EQ(recorded, 0);
    ASSERT_TRUE(frozen.ok()) << frozen;
    EXPECT_EQ(*frozen.value,
              nlohmann::json::parse(R"({"same":true,"frozen":true,"invoke":"function","close":"function"})"));
}

}  // namespace
}  // namespace zuv::shell
