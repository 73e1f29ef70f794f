/*
 * Feeds literal JSON text to the readers of the account records and compares the result, or the
 * exact failure message with its line and column, against a written-out expectation. Most checks
 * are tables of body and outcome: outcome_of turns a parse into one string, through a show
 * function when it succeeded, so good and bad bodies share one comparison. The last tests leave
 * parsing for the description of this computer, where EnvVar sets or clears the two name variables
 * and puts them back, since the environment is shared by the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zuv/client/api_records.hpp"

namespace zuv::client {
namespace {

// One row of a table. Success and failure share a single expected string, so a body that
// unexpectedly parses shows up as a mismatch instead of being skipped.
struct Case {
    std::string body;
    std::string outcome;  // "ok …" with the fields read, or the reader's failure
};

// T cannot be deduced from the arguments and is named by the caller, while Show is deduced. The
// "ok " prefix keeps a successful read apart from an error text.
template <class T, class Show>
std::string outcome_of(const std::string& body, Show show) {
    auto v = T::deserialize(body);
    if (!v) return v.error().to_string();
    return "ok " + show(*v);
}

// Joins the fields in the order the array form lists them, so two swapped fields change the
// string. An empty token still leaves its separator, as in "|1|2|3|w|k|c".
std::string show_auth(const AuthResponse& a) {
    return a.token + "|" + std::to_string(a.account_id) + "|" + std::to_string(a.device_id) + "|" +
           std::to_string(a.key_version) + "|" + a.wrap_salt + "|" + a.key_commit + "|" + a.commit_tag;
}

// Spells both flags as words, so that swapping revoked and current cannot pass unnoticed:
// true,false gives "revoked|other" and false,true gives "live|current".
std::string show_device(const DeviceView& d) {
    return std::to_string(d.device_id) + "|" + d.device_name + "|" + d.platform + "|" +
           std::to_string(d.last_seen_at) + (d.revoked ? "|revoked" : "|live") +
           (d.current ? "|current" : "|other");
}

TEST(AccountRecords, AuthResponseIsReadStrictly) {
    // Columns count from 1 and point at the last byte read. In the duplicate row the first pair
    // and its comma take 13 bytes and the second "token" key ends at 20. The integer rows hold
    // both ends of the signed 64-bit range, and 9223372036854775808, one above the maximum, is
    // refused. Key names are case-sensitive: "Token" is skipped as unknown, so `token` is reported
    // missing at the closing brace.
    const std::vector<Case> cases = {
        {R"({"token":"t","accountId":1,"deviceId":2,"keyVersion":3,"wrapSalt":"w","keyCommit":"k","commitTag":"c"})",
         "ok t|1|2|3|w|k|c"},
        // Any order, unknown keys of any shape skipped, even repeated.
        {R"({"commitTag":"c","x":{"a":[1,{"b":null}]},"keyCommit":"k","wrapSalt":"w","x":null,"keyVersion":3,)"
         R"("y":[[],{}],"deviceId":2,"accountId":1,"token":""})",
         "ok |1|2|3|w|k|c"},
        {R"(["t",9223372036854775807,-9223372036854775808,1,"w","k","c"])",
         "ok t|9223372036854775807|-9223372036854775808|1|w|k|c"},
        {"{\"token\":\"t\",\"accountId\":1,\"deviceId\":2,\"keyVersion\":3,\"wrapSalt\":\"w\",\"keyCommit\":"
         "\"k\","
         "\"commitTag\":\"c\"}\r\n",
         "ok t|1|2|3|w|k|c"},
        {R"({"accountId":1,"deviceId":2,"keyVersion":3,"wrapSalt":"w","keyCommit":"k","commitTag":"c"})",
         "missing field `token` at line 1 column 90"},
        {R"({"Token":"t","accountId":1,"deviceId":2,"keyVersion":3,"wrapSalt":"w","keyCommit":"k","commitTag":"c"})",
         "missing field `token` at line 1 column 102"},
        {R"({"token":null,"accountId":1})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"t","token":"t"})", "duplicate field `token` at line 1 column 20"},
        {R"({"token":"t","accountId":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 28"},
        {R"({"token":"t","accountId":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 28"},
        {R"({"token":"t","accountId":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
        {R"(["t",1,2,3,"w","k"])",
         "invalid length 6, expected struct AuthResponse with 7 elements at line 1 column 19"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"token":"t","accountId":1,"deviceId":2,"keyVersion":3,"wrapSalt":"w","keyCommit":"k","commitTag":"c"}x)",
         "trailing characters at line 1 column 103"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of<AuthResponse>(c.body, show_auth), c.outcome) << c.body;
}

TEST(AccountRecords, DeviceListIsABareArrayReadWhole) {
    // The list is read by deserialize_list, not T::deserialize, so outcome_of does not fit. An
    // empty list shows as a bare "ok", and each device adds a space and its fields.
    auto list_outcome = [](const std::string& body) {
        auto v = DeviceView::deserialize_list(body);
        if (!v) return v.error().to_string();
        std::string s = "ok";
        for (const auto& d : *v) s += " " + show_device(d);
        return s;
    };
    // Serves as the good first element in two rows. Its name holds two characters of three bytes
    // each, which makes the record 103 bytes long.
    const std::string a =
        R"({"deviceId":1,"deviceName":"桌面","platform":"windows","lastSeenAt":0,"revoked":false,"current":true})";
    // One bad element fails the whole list, even after a good one. Columns count bytes, not
    // characters: "[", the 103-byte record, a comma and a 77-byte second record put the missing
    // `current` at column 182. A short inner array is reported at its closing bracket (21), a long
    // one at the surplus element (27). A map is refused before anything is consumed, hence column
    // 0.
    const std::vector<Case> cases = {
        {"[]", "ok"},
        {"[" + a + R"(,[7,"n","p",-42,true,false]])",
         "ok 1|桌面|windows|0|live|current 7|n|p|-42|revoked|other"},
        {R"({"devices":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {"[" + a + R"(,{"deviceId":2,"deviceName":"n","platform":"p","lastSeenAt":1,"revoked":false}])",
         "missing field `current` at line 1 column 182"},
        {R"([[7,"n","p",42,false]])",
         "invalid length 5, expected struct DeviceView with 6 elements at line 1 column 21"},
        {R"([[7,"n","p",42,false,true,1]])", "trailing characters at line 1 column 27"},
    };
    for (const auto& c : cases) EXPECT_EQ(list_outcome(c.body), c.outcome) << c.body;
}

TEST(AccountRecords, ErrorAndConflictDocumentsTakeTheirDefaults) {
    // The brackets make an empty field visible and show which of the two was filled.
    auto show_error = [](const ErrorBody& e) { return "[" + e.error + "][" + e.message + "]"; };
    // Absent fields become empty strings in both the object and the array form, so "{}" and "[]"
    // are valid. Leniency ends there: an explicit null is a type error, and a third array element
    // is surplus.
    const std::vector<Case> error_cases = {
        {R"({"error":"conflict","message":"版本对不上"})", "ok [conflict][版本对不上]"},
        {"{}", "ok [][]"},
        {"[]", "ok [][]"},
        {R"(["a","b"])", "ok [a][b]"},
        {R"(["a"])", "ok [a][]"},
        {R"(["a","b",1])", "trailing characters at line 1 column 10"},
        {R"({"message":"m","other":{"error":1}})", "ok [][m]"},
        {R"({"error":null,"message":"m"})", "invalid type: null, expected a string at line 1 column 13"},
        {"<html>oops</html>", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : error_cases)
        EXPECT_EQ(outcome_of<ErrorBody>(c.body, show_error), c.outcome) << c.body;

    // Marks only whether a server record came with the conflict, so an absent server and a null
    // one print alike.
    auto show_conflicts = [](const ConflictBody& b) {
        std::string s = std::to_string(b.server_seq);
        for (const auto& c : b.conflicts) s += " " + c.record_uuid + (c.server ? "+server" : "");
        return s;
    };
    // The array form takes the conflicts first and the sequence second, so a lone inner list
    // leaves server_seq at 0. The defaults cover the outer fields only: a conflict without its
    // recordUuid fails, and null does not stand for an empty list.
    const std::vector<Case> conflict_cases = {
        {"{}", "ok 0"},
        {R"({"error":"conflict","message":"m"})", "ok 0"},
        {R"({"conflicts":[{"recordUuid":"a"},{"recordUuid":"b","server":["b","login","",2,5,false,9]}],"serverSeq":9})",
         "ok 9 a b+server"},
        {R"([[{"recordUuid":"a","server":null}]])", "ok 0 a"},
        {R"({"conflicts":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"conflicts":[{"server":null}]})", "missing field `recordUuid` at line 1 column 29"},
        {R"({"serverSeq":"9"})", "invalid type: string \"9\", expected i64 at line 1 column 16"},
        {"conflict", "expected value at line 1 column 1"},
    };
    for (const auto& c : conflict_cases)
        EXPECT_EQ(outcome_of<ConflictBody>(c.body, show_conflicts), c.outcome) << c.body;
}

TEST(AccountRecords, RecoveryAnswers) {
    EXPECT_EQ(put_recovery::Response::deserialize(R"({"keyVersion":4})").value().key_version, 4);
    EXPECT_EQ(put_recovery::Response::deserialize("[4]").value().key_version, 4);
    // Unlike the error and conflict documents, this answer has no default: a missing version and a
    // null one both fail.
    EXPECT_FALSE(put_recovery::Response::deserialize("{}"));
    EXPECT_FALSE(put_recovery::Response::deserialize(R"({"keyVersion":null})"));
    EXPECT_EQ(recovery_salt::Salt::deserialize(R"({"recSalt":"c2FsdHNhbHQ="})").value().rec_salt,
              "c2FsdHNhbHQ=");
    EXPECT_FALSE(recovery_salt::Salt::deserialize(R"({"recsalt":"x"})"));
    // The keys arrive in another order than the members are declared, and comparing whole records
    // catches two strings that changed places.
    EXPECT_EQ(redeem_recovery::Response::deserialize(
                  R"({"token":"t","keyVersion":2,"recCommit":"c","recSalt":"s"})")
                  .value(),
              (redeem_recovery::Response{"s", "c", 2, "t"}));
    EXPECT_EQ(redeem_recovery::Response::deserialize(R"(["s","c",2])").error().to_string(),
              "invalid length 3, expected struct Response with 4 elements at line 1 column 11");
}

TEST(AccountRecords, DeviceInfoDescribesThisComputerWithSortedKeys) {
    DeviceInfo d = DeviceInfo::local("0b5e…uuid");
    EXPECT_EQ(d.device_uuid, "0b5e…uuid");
    // Compared with the function's own result, as the name differs from machine to machine.
    EXPECT_EQ(d.device_name, hostname_or_unknown());
    EXPECT_EQ(d.platform, "windows");
    EXPECT_EQ(d.app_version, "0.1.0");
    // A fixed name makes the dump the same everywhere, and its quote shows that the value is
    // escaped.
    d.device_name = "PC\"1";
    EXPECT_EQ(d.to_json().dump(),
              R"({"appVersion":"0.1.0","deviceName":"PC\"1","deviceUuid":"0b5e…uuid","platform":"windows"})");
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
public:
    // A null value clears the variable, while an empty string sets it to empty; the name tests
    // rely on that difference.
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left empty, since an empty one would
    // still count as a name.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AccountRecords, TheDeviceNameComesFromTheEnvironmentThenTheHostName) {
    struct Case {
        const char* computername;
        const char* hostname;
        // Passed in place of the machine's real name, so the fallback rows give the same result on
        // every host; nullopt stands for a name that could not be had.
        std::optional<std::string_view> system_name;
        std::string expected;
    };
    // An empty variable wins, but an empty system name falls through to the fixed fallback text.
    // The bytes ED A0 80 encode a surrogate, which UTF-8 forbids, so that row moves on to "box".
    const std::vector<Case> cases = {
        {"DESK-1", "host", "box", "DESK-1"},
        {"", "host", "box", ""},  // set but empty still counts
        {nullptr, " host ", "box", " host "},
        {"\xFF\xFE", "host", "box", "host"},  // not UTF-8: skipped
        {"\xED\xA0\x80", nullptr, "box", "box"},
        {"书房电脑", nullptr, "box", "书房电脑"},
        {nullptr, nullptr, "书房-linux", "书房-linux"},
        {nullptr, nullptr, "", "未知设备"},
        {nullptr, nullptr, "\xFF", "未知设备"},
        {nullptr, nullptr, std::nullopt, "未知设备"},
    };
    for (const auto& c : cases) {
        // Both objects live for one row, so each row starts again from the environment the test
        // found.
        EnvVar a("COMPUTERNAME", c.computername);
        EnvVar b("HOSTNAME", c.hostname);
        EXPECT_EQ(detail::hostname_or_unknown(c.system_name), c.expected)
            << (c.computername ? c.computername : "(unset)") << " / "
            << (c.hostname ? c.hostname : "(unset)");
    }
}

// Without either variable, this machine's own name (it has one) is used.
TEST(AccountRecords, ADeviceWithoutTheVariablesIsNamedByItsHost) {
    EnvVar a("COMPUTERNAME", nullptr);
    EnvVar b("HOSTNAME", nullptr);
    // The buffer is zeroed and its last byte withheld from gethostname, which need not terminate a
    // name it cuts short.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    ASSERT_NE(name[0], '\0');
    EXPECT_EQ(hostname_or_unknown(), name);
}

}  // namespace
}  // namespace zuv::client
