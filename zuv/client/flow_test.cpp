/*
 * Checks how a flow plan is built from variables and how it is written as JSON. Most tests start
 * from a map in which each variable is set and padded with blanks, change a few entries, and pass
 * it through from_lookup, so they leave the process environment alone. One test does set real
 * variables, to cover from_env and its UTF-8 check, and unsets them at its end. Error texts are
 * compared whole, so a change of wording in the code has to be made here as well.
 */
#include "zuv/client/flow.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace zuv::client {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Serves the map as the lookup. The lambda may hold env by reference because from_lookup calls it
// only before returning.
std::expected<std::optional<FlowPlan>, std::string> plan_from(const Env& env) {
    return FlowPlan::from_lookup([&](std::string_view name) -> std::optional<std::string> {
        // Searching by string_view without building a string works because Env uses the
        // transparent std::less<>.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Every variable set, with blanks around each value.
Env full(std::string role) {
    // The padding differs on purpose: spaces, tabs, a newline and the ideographic space U+3000, so
    // trimming has to handle more than ASCII blanks.
    Env env = {
        {"ZUV_FLOWTEST", "1"},
        {"ZUV_FLOW_SERVER", " http://127.0.0.1:8787 "},
        {"ZUV_FLOW_LOGIN", "\t Alice@Example \n"},
        {"ZUV_FLOW_PASSWORD", " pw-one "},
        {"ZUV_FLOW_UUID", " 0b7e7c1a-0000-4000-8000-000000000001 "},
        {"ZUV_FLOW_SECRET", " s1 "},
        {"ZUV_FLOW_SECRET_B", " s2 "},
        {"ZUV_FLOW_RECOVERY", " ZU-code "},
        {"ZUV_FLOW_PASSWORD_NEW", " pw-two "},
        {"ZUV_FLOW_PASSWORD_OLD", "\u3000pw-old\u3000"},
    };
    // Passed through as given, so a caller can test odd case, padding or an unknown name.
    env["ZUV_FLOW_ROLE"] = std::move(role);
    return env;
}

TEST(FlowPlan, SwitchOffGivesNoPlanWhateverElseIsSet) {
    for (auto* value : {"", "   ", "\t\n", "\u3000"}) {
        // This role would be refused if it were parsed, so getting a result without an error shows
        // that the switch is tested before the role.
        Env env = full("nonsense");
        env["ZUV_FLOWTEST"] = value;
        auto plan = plan_from(env);
        ASSERT_TRUE(plan.has_value());
        EXPECT_FALSE(plan->has_value());
    }
    // An absent switch must act like a blank one.
    Env env = full("nonsense");
    env.erase("ZUV_FLOWTEST");
    auto none = plan_from(env);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// Since full sets each variable, an expected field left empty here proves that the role ignores
// that variable, not that it was unset.
TEST(FlowPlan, EachRoleTakesItsOwnVariablesTrimmed) {
    struct Case {
        std::string role_text;
        FlowPlan plan;
    };
    const std::string server = "http://127.0.0.1:8787", login = "Alice@Example",
                      uuid = "0b7e7c1a-0000-4000-8000-000000000001";
    // The role texts vary in case and padding while the expected role is the plain name: " Verify
    // " must give "verify". Fields not named in an initializer are empty strings and take part in
    // the comparison.
    std::vector<Case> cases = {
        {"code", {.role = "code"}},
        {"seed",
         {.role = "seed",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .secret = "s1",
          .recovery_code = "ZU-code"}},
        {" Verify ",
         {.role = "verify",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .uuid = uuid,
          .secret = "s1",
          .secret_b = "s2"}},
        {"EDIT",
         {.role = "edit",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .uuid = uuid,
          .secret = "s1",
          .secret_b = "s2"}},
        {"conflict",
         {.role = "conflict",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .uuid = uuid,
          .secret = "s1",
          .secret_b = "s2"}},
        {"ServerCopy",
         {.role = "servercopy",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .uuid = uuid,
          .secret = "s1",
          .secret_b = "s2"}},
        {"bulk",
         {.role = "bulk", .server_url = server, .login_name = login, .password = "pw-one", .secret_b = "s2"}},
        {"recover",
         {.role = "recover",
          .server_url = server,
          .login_name = login,
          .uuid = uuid,
          .secret = "s1",
          .recovery_code = "ZU-code",
          .new_password = "pw-two",
          .password_old = "pw-old"}},
        {"change",
         {.role = "change",
          .server_url = server,
          .login_name = login,
          .password = "pw-one",
          .uuid = uuid,
          .secret = "s1",
          .new_password = "pw-two"}},
    };
    for (const auto& [role_text, expected] : cases) {
        auto plan = plan_from(full(role_text));
        ASSERT_TRUE(plan.has_value()) << role_text << ": " << plan.error();
        // The outer check rules out an error and this one rules out the switched-off result, so
        // the double dereference below has a plan to reach.
        ASSERT_TRUE(plan->has_value()) << role_text;
        EXPECT_EQ(**plan, expected) << role_text;
    }
}

TEST(FlowPlan, RoleDefaultsToSeedAndRefusesUnknownNames) {
    Env env = full("");
    // Erasing matters: full("") leaves the role set to an empty text, which is refused instead of
    // defaulting.
    env.erase("ZUV_FLOW_ROLE");
    auto plan = plan_from(env);
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->role, "seed");

    // The received text is what the error quotes, after trimming and folding.
    struct Case {
        std::string role_text;
        std::string received;
    };
    for (const auto& [role_text, received] :
         std::vector<Case>{{"   ", ""}, {" Seedling ", "seedling"}, {"ÉDIT", "Édit"}}) {
        auto refused = plan_from(full(role_text));
        ASSERT_FALSE(refused.has_value()) << role_text;
        EXPECT_EQ(refused.error(),
                  "ZUV_FLOW_ROLE 只能是 code / seed / verify / edit / conflict / servercopy / bulk / recover "
                  "/ change，拿到的是「" +
                      received + "」");
    }
}

// Which name appears depends on the order of the role's table, so reordering a table can change
// these results.
TEST(FlowPlan, FirstMissingRequiredVariableIsNamed) {
    struct Case {
        std::string role;
        std::vector<std::string> unset;
        std::vector<std::string> blank;
        std::string missing;  // empty: a plan
    };
    // In the first row both the password and the secret are gone, and the password is named
    // because seed reads it earlier. Rows with an empty last field remove variables that the role
    // treats as optional or does not read, and must still give a plan.
    std::vector<Case> cases = {
        {"seed", {"ZUV_FLOW_PASSWORD", "ZUV_FLOW_SECRET"}, {}, "ZUV_FLOW_PASSWORD"},
        {"seed", {"ZUV_FLOW_RECOVERY"}, {}, ""},
        {"verify", {"ZUV_FLOW_SECRET_B"}, {}, ""},
        {"edit", {"ZUV_FLOW_SECRET_B"}, {}, "ZUV_FLOW_SECRET_B"},
        {"bulk", {}, {"ZUV_FLOW_SECRET_B"}, "ZUV_FLOW_SECRET_B"},
        {"bulk", {"ZUV_FLOW_UUID", "ZUV_FLOW_SECRET"}, {}, ""},
        {"recover", {"ZUV_FLOW_PASSWORD", "ZUV_FLOW_PASSWORD_OLD"}, {}, ""},
        {"recover", {}, {"ZUV_FLOW_RECOVERY", "ZUV_FLOW_UUID"}, "ZUV_FLOW_RECOVERY"},
        {"change", {}, {"ZUV_FLOW_PASSWORD_NEW"}, "ZUV_FLOW_PASSWORD_NEW"},
        {"code", {"ZUV_FLOW_SERVER", "ZUV_FLOW_LOGIN"}, {}, ""},
    };
    for (const auto& c : cases) {
        Env env = full(c.role);
        for (const auto& name : c.unset) env.erase(name);
        // Blank but present must count the same as absent.
        for (const auto& name : c.blank) env[name] = " \t ";
        auto plan = plan_from(env);
        if (c.missing.empty()) {
            EXPECT_TRUE(plan && *plan) << c.role;
        } else {
            ASSERT_FALSE(plan.has_value()) << c.role;
            EXPECT_EQ(plan.error(), "流程自检的任务书里少了 " + c.missing + "（由 scripts/verify-flow 填）");
        }
    }
    // An optional variable that is absent leaves its field empty.
    Env env = full("verify");
    env.erase("ZUV_FLOW_SECRET_B");
    EXPECT_EQ((*plan_from(env))->secret_b, "");
}

// Bulk reads just four variables, all set here, so the bad bytes in the last of them are the one
// cause of the first failure.
TEST(FlowPlan, FromEnvReadsTheProcessEnvironment) {
    ::setenv("ZUV_FLOWTEST", "yes", 1);
    ::setenv("ZUV_FLOW_ROLE", "bulk", 1);
    ::setenv("ZUV_FLOW_SERVER", "http://127.0.0.1:1", 1);
    ::setenv("ZUV_FLOW_LOGIN", "bob", 1);
    ::setenv("ZUV_FLOW_PASSWORD", "pw", 1);
    // Not valid UTF-8: counts as missing.
    ::setenv("ZUV_FLOW_SECRET_B", "\xff\xfe", 1);
    auto plan = FlowPlan::from_env();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), "流程自检的任务书里少了 ZUV_FLOW_SECRET_B（由 scripts/verify-flow 填）");
    ::setenv("ZUV_FLOW_SECRET_B", "b", 1);
    // The environment is read afresh on each call, so the corrected value takes effect at once.
    plan = FlowPlan::from_env();
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->login_name, "bob");
    // Environment variables belong to the whole process, so they are removed before another test
    // can see them; this also sets up the switched-off check below.
    for (auto* name : {"ZUV_FLOWTEST", "ZUV_FLOW_ROLE", "ZUV_FLOW_SERVER", "ZUV_FLOW_LOGIN",
                       "ZUV_FLOW_PASSWORD", "ZUV_FLOW_SECRET_B"}) {
        ::unsetenv(name);
    }
    auto off = FlowPlan::from_env();
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->has_value());
}

// Compares the exact text, which pins the key order, the lack of spaces, the escaped quote in the
// login name and the empty strings for unset fields.
TEST(FlowPlan, JsonHasTheTenKeysInOrder) {
    FlowPlan plan{
        .role = "seed", .server_url = "http://127.0.0.1:8787", .login_name = "a\"b", .password = "p"};
    EXPECT_EQ(
        plan.serialize(),
        R"({"role":"seed","server_url":"http://127.0.0.1:8787","login_name":"a\"b","password":"p","uuid":"",)"
        R"("secret":"","secret_b":"","recovery_code":"","new_password":"","password_old":""})");
}

}  // namespace
}  // namespace zuv::client
