/*
 * Runs parse on literal argument lists and checks the options it fills in and the refusals it
 * gives. The string_views in the lists point at string literals, so they stay valid for as long as
 * the tests run.
 */
#include "zuv/server/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zuv::server::cli {
namespace {

TEST(CliTest, ReadsTheOptions) {
    struct Case {
        std::vector<std::string_view> args;
        std::uint16_t port;
        std::string data;
        bool tls;
    };
    // Rows without --port expect 8787, which Options has to supply, since parse then leaves the
    // port alone.
    const Case cases[] = {
        {{"--data", "/tmp/x"}, 8787, "/tmp/x", false},
        {{"--port", "0", "--data", ":memory:"}, 0, ":memory:", false},
        {{"--data=d", "--port=65535"}, 65535, "d", false},
        {{"--data", "d", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, 8787, "d", true},
    };
    for (const Case& c : cases) {
        auto command = parse(c.args);
        ASSERT_TRUE(command) << command.error();
        EXPECT_FALSE(command->help);
        EXPECT_EQ(command->options.port, c.port);
        EXPECT_EQ(command->options.data, c.data);
        EXPECT_EQ(command->options.tls_cert.has_value(), c.tls);
        EXPECT_EQ(command->options.tls_key.has_value(), c.tls);
    }
    const std::vector<std::string_view> updates = {"--data", "d", "--updates", "/srv/releases"};
    EXPECT_EQ(parse(updates)->options.updates, std::filesystem::path("/srv/releases"));
    EXPECT_FALSE(parse(cases[0].args)->options.updates);
    // No --data is given here: asking for help lifts that requirement.
    const std::vector<std::string_view> help = {"--help"};
    EXPECT_TRUE(parse(help)->help);
}

TEST(CliTest, RefusesWhatItCannotUse) {
    // Half a TLS pair is tried from both sides, and "--updates" both without a value and with an
    // empty one, because parse refuses those two in different places.
    const std::vector<std::vector<std::string_view>> cases = {
        {},
        {"--port", "1"},
        {"--data"},
        {"--data", ""},
        {"--data", "d", "--port", "65536"},
        {"--data", "d", "--port", "-1"},
        {"--data", "d", "--port", "8o"},
        {"--data", "d", "--port", ""},
        {"--data", "d", "--tls-cert", "c.pem"},
        {"--data", "d", "--tls-key", "k.pem"},
        {"--data", "d", "--verbose"},
        {"--data", "d", "--updates"},
        {"--data", "d", "--updates="},
        {"d"},
    };
    for (const auto& args : cases) {
        auto command = parse(args);
        ASSERT_FALSE(command) << args.size();
        EXPECT_EQ(command.error().kind(), ServerError::Kind::Usage);
    }
    // parse supplies only the words after the colon; the prefix is added on the side of
    // ServerError.
    const std::vector<std::string_view> missing = {"--port", "1"};
    EXPECT_EQ(parse(missing).error().message(), "命令行参数不对：缺少 --data");
}

}  // namespace
}  // namespace zuv::server::cli
