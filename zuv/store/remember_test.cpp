// These tests seal through the real Secret Service of the test session
// (scripts/test-session). The cases of a keyring that cannot be reached or is
// locked run this program again as a child, with the session bus pointed at
// nothing or at a private keyring of its own, so that locking never touches
// the keyring that the other tests share.

#include "zuv/store/remember.hpp"
#include "zuv/store/test_util.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zuv/store/remember_keyring.hpp"

// The environment of this process, from which run_child() builds that of the child.
extern char** environ;

namespace zuv::store {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;

// ---- Jobs of a child run (see run_child) ----

std::string describe(const std::optional<Remembered>& r) {
    // "absent" covers each reason for load() to return nothing, so the parent has to look at the
    // file itself to tell a kept one from a deleted one.
    return r ? "loaded " + r->login_name : std::string("absent");
}

// Locks the default collection of whatever keyring the session bus leads to. It is called from the
// jobs that run under a private keyring; in the shared session it would lock out the other tests.
bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return false;
    // Also null, without an error, when the service has no collection under the default alias.
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) return false;
    GList* objects = g_list_append(nullptr, collection);
    // Gives the number of objects that were locked, so 1 means that the one collection in the list
    // is now locked.
    const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    // Frees the list cells but not the collection they point to, which is released separately on
    // the next line.
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    return locked == 1;
}

// Takes the Secret Service's name on the session bus through a connection of
// its own that swallows every call made to it: a keyring that is there but
// never answers.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    // The filter sees traffic in both directions. Replies and outgoing messages pass through, so
    // the connection itself goes on working; an incoming call is dropped without even an error
    // reply, which leaves its caller waiting for its own time limit.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        // A filter owns the message it is given. Returning null tells GDBus that the message was
        // consumed, so the reference has to be dropped here.
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

bool own_secret_service_and_never_answer() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return false;
    // A connection apart from the shared one that g_bus_get() hands out in this process, so the
    // filter below does not touch calls made over that one. MESSAGE_BUS_CONNECTION makes it say
    // hello to the bus, without which it could not own a name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Another owner, such as a keyring already running on this bus, would answer the calls and the
    // job would not test silence.
    if (result != 1) return false;  // not the primary owner
    g_dbus_connection_add_filter(connection, swallow_calls, nullptr, nullptr);
    return true;  // the connection stays open until the process ends
}

// Prints one line per step. "dir" holds the files the parent prepared:
// "mine/" (a file sealed under the user's key, when there is one) and
// "foreign/" (a file sealed under a key no keyring holds); "new/" is where a
// save goes.
int run_job(std::string_view job, const fs::path& dir) {
    // The parent compares the whole output as one string, so the wording and order of these lines
    // are part of the tests.
    const auto step = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    const auto save = [&](const fs::path& d) {
        auto saved = remember::save(d, "alice", "pw");
        step(saved ? "save: ok" : "save: " + saved.error().message());
    };
    const auto load = [&](const char* name) {
        // `name` is both the directory under `dir` and the label of the line, as in "mine: loaded
        // alice" or "mine: absent".
        step(std::string(name) + ": " + describe(remember::load(dir / name)));
    };
    const auto lock = [&] { step(lock_default_collection() ? "lock: ok" : "lock: failed"); };

    // The parent has pointed the bus address at a socket that does not exist, so the job itself
    // has nothing to set up.
    if (job == "unreachable") {
        save(dir / "new");
        load("mine");
    } else if (job == "silent") {
        // Has to come before the first seal or open, so that the silent connection holds the name
        // when the keyring code looks for the service.
        if (!own_secret_service_and_never_answer()) {
            step("own: failed");
            return 2;
        }
        // Shortens the wait from 3000 ms. The limit covers one seal or open as a whole, so the
        // save and the load wait about a second each, well inside the 20 seconds the parent
        // allows.
        remember::keyring::testing::set_call_limit(std::chrono::milliseconds(1000));
        save(dir / "new");
        load("mine");
    } else if (job == "locked-without-key") {
        // Locking comes before any save, so this fresh keyring holds no user key: the save would
        // have to make one in a locked collection, and the load asks for an id that the keyring
        // does not show.
        lock();
        save(dir / "new");
        load("foreign");
    } else if (job == "locked-with-key") {
        // The first save makes the user key while the collection is still open, and the load
        // proves that the key works. Only then does the lock show that the same file becomes
        // unreadable but stays. The last save goes to "new" so that "mine" is left as it was.
        save(dir / "mine");
        load("mine");
        lock();
        load("mine");
        load("foreign");
        save(dir / "new");
    } else {
        step("unknown job");
        return 2;
    }
    // The caller ends the process with _Exit, which does not flush stdio. Standard output is a
    // pipe here and therefore buffered, so without this the parent would read nothing.
    std::fflush(stdout);
    return 0;
}

// Turns the test program into its own helper. The initializer runs before main(), so with the job
// variable set the process does the job and exits without GoogleTest running a test; otherwise it
// yields false and the tests run as usual. What run_job() uses must be ready at this point, so a
// global of this file that needs dynamic initialization must not be defined further down and used
// there.
[[maybe_unused]] const bool in_child = [] {
    const char* job = std::getenv("ZUV_REMEMBER_TEST_JOB");
    if (job == nullptr) return false;
    const char* dir = std::getenv("ZUV_REMEMBER_TEST_DIR");
    // Leaves without running destructors of static objects or exit handlers, and passes the result
    // of the job to the parent as the exit status.
    std::_Exit(run_job(job, dir != nullptr ? dir : "."));
}();

// ---- Helpers ----

using zuv::store::testing::TempDir;

// Creates the missing parents too, so writing to remember::path(dir) / "keep" turns the name of
// the remembered file into a directory that is not empty. Several tests use this to get in the way
// of save() and load().
void write_file(const fs::path& path, const Bytes& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that is missing or cannot be read gives empty content, the same as an empty file; tests
// that care about the difference check for existence as well.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Permission bits including set-uid, set-gid and sticky. A failed stat gives 0, which matches none
// of the modes expected here. Links are followed, so a link has to be ruled out separately.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The layout of a file on disk: one format byte, then the blob of the keyring code, which starts
// with the key id. The key id is thus at offsets 1 to 16 of the file.
Bytes with_format(std::uint8_t format, const Bytes& blob) {
    Bytes content{format};
    content.insert(content.end(), blob.begin(), blob.end());
    return content;
}

// A file as save() writes it, around any plaintext.
Bytes sealed_file(std::string_view plaintext, std::string_view entropy = remember::kEntropy) {
    // Goes through the real keyring and so uses the same user key as save(). Plaintexts that
    // save() would never write can be tried this way. If sealing fails the test is marked as
    // failed and the content shrinks to the format byte.
    auto blob = remember::keyring::seal(crypto::as_bytes(plaintext), crypto::as_bytes(entropy));
    EXPECT_TRUE(blob) << blob.error().error;
    return with_format(0x01, blob.value_or(Bytes{}));
}

// The same, sealed under a key that no keyring holds (another user's).
Bytes foreign_file(std::string_view plaintext) {
    // The generated key lives just for this expression and is never stored, so nothing can open
    // the result afterwards, not even this test.
    return with_format(0x01, remember::keyring::seal_with(remember::keyring::UserKey::generate(),
                                                          crypto::as_bytes(plaintext),
                                                          crypto::as_bytes(remember::kEntropy)));
}

// Opens the file without load(), so a test can see the exact JSON that was sealed, and can look at
// a file under another name, such as the temporary one. A missing file and a refused blob both
// give an empty string.
std::string plaintext_of_file(const fs::path& file) {
    const Bytes content = read_file(file);
    // Dropping the format byte with subspan(1) needs at least one byte.
    if (content.empty()) return {};
    auto opened =
        remember::keyring::open(crypto::ByteView(content).subspan(1), crypto::as_bytes(remember::kEntropy));
    return opened ? std::string(opened->view()) : std::string();
}

// The path of the running program whatever its first argument or the working directory. readlink()
// does not add a NUL, so the string is built from the returned length; a failure gives an empty
// string.
std::string self_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Runs `argv` with the environment changed as `changes` says (a value of
// nothing removes the variable) and gives its exit status and standard output.
struct ChildRun {
    // Stays -1 when the child could not be started, and is set to -1 when a signal ended it, so a
    // check for 0 fails in both cases.
    int status = -1;
    std::string out;
};
// Standard output alone is captured; standard error goes where that of the parent goes. The call
// returns when the output has ended and the child has exited. It sets no time limit of its own,
// which is why the callers put "timeout" in front of their command.
ChildRun run_child(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Each variable named in `changes` is left out here, whether it is to be replaced or
        // removed. The loop below adds back those with a value, so no name appears twice in the
        // new environment.
        if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    // These arrays hold pointers into the strings of `env` and `argv_copy`, so neither may change
    // before the spawn. The arguments are copied because posix_spawnp() wants pointers to
    // non-const characters. Both arrays end with a null pointer.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps both ends out of the child. The copy that dup2 makes as its standard
    // output does not inherit the flag, so that is the one write end the child keeps.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // Searches PATH for the program, and reports failure through its return value instead of
    // errno.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ChildRun run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    char buffer[4096];
    ssize_t n = 0;
    // Ends when no write end of the pipe is open any more, which is why the parent has closed its
    // own above. Reading comes before waiting: a child that fills the pipe would otherwise block
    // while the parent waits for it to exit.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // When "timeout" has to stop the command it exits with 124, so a job that hangs shows up as a
    // status other than 0.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A child run of `job` under a private D-Bus session with a fresh, unlocked
// gnome-keyring of its own (its files and sockets under `scratch`).
ChildRun run_with_private_keyring(const std::string& job, const fs::path& dir, const fs::path& scratch) {
    // With HOME and the XDG directories moved here, the private daemon neither finds nor changes
    // the keyring files of the session running the tests.
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        fs::create_directories(scratch / sub);
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    // dbus-run-session starts a new bus and sets its address. On that bus the daemon reads the
    // password from its standard input and makes an unlocked login keyring. Its output goes to
    // /dev/null because it outlives the shell command, and holding the pipe open would keep
    // run_child() from seeing the end. "&&" skips the job if the daemon does not start. The
    // argument after the script becomes $0, here this program, which exec then runs in place of
    // the shell.
    return run_child({"timeout", "120", "dbus-run-session", "--", "sh", "-c",
                      "printf %s zuv-child-keyring | gnome-keyring-daemon --unlock --components=secrets "
                      ">/dev/null && exec \"$0\"",
                      self_path()},
                     {{"ZUV_REMEMBER_TEST_JOB", job},
                      {"ZUV_REMEMBER_TEST_DIR", dir.string()},
                      {"HOME", (scratch / "home").string()},
                      {"XDG_DATA_HOME", (scratch / "data").string()},
                      {"XDG_CONFIG_HOME", (scratch / "config").string()},
                      {"XDG_CACHE_HOME", (scratch / "cache").string()},
                      {"XDG_RUNTIME_DIR", (scratch / "runtime").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                      {"GNOME_KEYRING_CONTROL", std::nullopt}});
}

// The text of the keyring code behind the prefix that message() puts before an Invalid error. The
// child prints it and the parent compares it, so it must match to the byte.
constexpr const char* kProtectRefused = "数据不合法：系统拒绝加密这份凭据（登录密钥环不可用）";

// The same key order and compact form that save() writes. Nothing is escaped, so the name and
// password given here must not contain quotation marks, backslashes or control characters.
std::string file_plaintext(std::string_view name, std::string_view password, std::int64_t saved_at) {
    return std::string(R"({"login_name":")") + std::string(name) + R"(","password":")" +
           std::string(password) + R"(","saved_at":)" + std::to_string(saved_at) + "}";
}

// ---- Paths and existence ----

TEST(RememberPath, IsTheFileBesideTheDatabase) {
    EXPECT_EQ(remember::path("/data/zuv"), fs::path("/data/zuv/remembered.cred"));
    EXPECT_EQ(remember::path("zuv"), fs::path("zuv/remembered.cred"));
}

TEST(RememberExists, OnlyForARegularFile) {
    // Three directories: one without the file, one with it, and one where a directory has its
    // name. The three bytes in the file are no valid content, so existence is judged without
    // opening it.
    TempDir none, file, directory;
    write_file(remember::path(file.path()), {1, 2, 3});
    fs::create_directories(remember::path(directory.path()) / "inside");

    EXPECT_FALSE(remember::exists(none.path()));
    EXPECT_TRUE(remember::exists(file.path()));
    EXPECT_FALSE(remember::exists(directory.path()));
}

// ---- Saving ----

TEST(RememberSave, WritesTheFormatByteAndTheSealedCompactJson) {
    TempDir tmp;
    // Neither directory exists yet, so save() has to create the whole chain.
    const fs::path dir = tmp.path() / "missing" / "parents";
    // The clock is read before and after the save, and the stored time in milliseconds must lie
    // between the two readings.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The name has blanks to be trimmed. The password has a quotation mark, a backslash, text
    // outside ASCII and a final line break, all of which must survive.
    ASSERT_TRUE(remember::save(dir, "  alice\t", "p\"w\\ 密码\n"));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    const fs::path file = remember::path(dir);
    const Bytes content = read_file(file);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content[0], 0x01);
    EXPECT_EQ(mode_of(file), 0600u);
    // The content is written under this name first and then renamed, so after a success nothing is
    // left of it.
    EXPECT_FALSE(fs::exists(dir / "remembered.cred.tmp"));

    const std::string plaintext = plaintext_of_file(file);
    // In a raw string the backslashes are those of the JSON itself: the quotation mark, the
    // backslash and the line break are escaped, while the Chinese characters stay as plain UTF-8.
    const std::string prefix = R"({"login_name":"alice","password":"p\"w\\ 密码\n","saved_at":)";
    ASSERT_TRUE(plaintext.starts_with(prefix)) << plaintext;
    ASSERT_TRUE(plaintext.ends_with("}"));
    // The number starts right after the prefix, and stoll() stops at the closing brace.
    const std::int64_t saved_at = std::stoll(plaintext.substr(prefix.size()));
    EXPECT_GE(saved_at, before);
    EXPECT_LE(saved_at, after);

    auto loaded = remember::load(dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->login_name, "alice");
    EXPECT_EQ(loaded->password.expose(), "p\"w\\ 密码\n");
    EXPECT_EQ(loaded->saved_at, saved_at);
}

TEST(RememberSave, ChecksTheNameAndPasswordLimits) {
    const std::string name200(200, 'n');
    const std::string pw1024(1024, 'p');
    std::string cjk198;
    // 66 × 3 = 198 bytes, so two more ASCII letters reach the limit of 200 and three exceed it.
    // Counted in characters, both names would be far below it.
    for (int i = 0; i < 66; ++i) cjk198 += "名";  // three bytes each
    const char* too_long = "数据不合法：账号名或密码长得不像话，没有记下来";
    const char* blank = "数据不合法：账号名是空的，不记";

    struct Case {
        const char* what;
        std::string name;
        std::string password;
        const char* error;       // nullptr: saved
        std::string saved_name;  // when saved
        bool loads = true;       // when saved
    };
    // Each limit is tried at its last accepted value and one byte beyond. The name is trimmed
    // before it is measured: 2 + 200 + 2 = 204 bytes go in and 200 are saved. Trimming also covers
    // the ideographic space U+3000. The password is neither trimmed nor required to have content.
    const Case cases[] = {
        {"name of 200 bytes", name200, "pw", nullptr, name200},
        {"name of 201 bytes", name200 + "n", "pw", too_long, ""},
        {"200 bytes once trimmed", "  " + name200 + "\t\n", "pw", nullptr, name200},
        {"bytes, not characters: 198 + 2", cjk198 + "ab", "pw", nullptr, cjk198 + "ab"},
        {"bytes, not characters: 198 + 3", cjk198 + "abc", "pw", too_long, ""},
        {"password of 1024 bytes", "alice", pw1024, nullptr, "alice"},
        {"password of 1025 bytes", "alice", pw1024 + "p", too_long, ""},
        {"blank name", " \t\u3000\n", "pw", blank, ""},
        {"empty name", "", "pw", blank, ""},
        {"name with blanks around", "\u3000 alice  ", "pw", nullptr, "alice"},
        {"password kept as given", "alice", "  pw  ", nullptr, "alice"},
        {"empty password: saved, then dropped on load", "alice", "", nullptr, "alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        auto saved = remember::save(tmp.path(), c.name, c.password);
        if (c.error != nullptr) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().kind(), StoreError::Kind::Invalid);
            EXPECT_EQ(saved.error().message(), c.error);
            // A refused name or password leaves nothing behind, not even a temporary file.
            EXPECT_TRUE(fs::is_empty(tmp.path()));
            continue;
        }
        ASSERT_TRUE(saved) << saved.error();
        // The password is put into the expected JSON as it is, so a new case that is to be saved
        // needs one that JSON does not escape.
        EXPECT_TRUE(plaintext_of_file(remember::path(tmp.path()))
                        .starts_with(R"({"login_name":")" + c.saved_name + R"(","password":")" + c.password +
                                     R"(","saved_at":)"));
        auto loaded = remember::load(tmp.path());
        if (c.loads) {
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->login_name, c.saved_name);
            EXPECT_EQ(loaded->password.expose(), c.password);
        } else {
            // Saving accepts an empty password, but load() treats such a record as useless and
            // deletes the file.
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(fs::exists(remember::path(tmp.path())));
        }
    }
}

TEST(RememberSave, ReplacesAnOlderFileWithAPrivateOne) {
    TempDir tmp;
    const fs::path file = remember::path(tmp.path());
    // An older file that could not be opened and that others may read. Neither its content nor its
    // mode may carry over to the new one.
    write_file(file, {0x01, 0xAA});
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    // The first save replaces the prepared file, the second one a file that save() itself has
    // written.
    ASSERT_TRUE(remember::save(tmp.path(), "alice", "first"));
    ASSERT_TRUE(remember::save(tmp.path(), "bob", "second"));

    EXPECT_EQ(mode_of(file), 0600u);
    auto loaded = remember::load(tmp.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->login_name, "bob");
    EXPECT_EQ(loaded->password.expose(), "second");
    // The listing must consist of the remembered file alone, which also shows that no temporary
    // file has stayed.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), {}), std::vector<fs::path>{file});
}

TEST(RememberSave, ARenameThatFailsLeavesTheTemporaryFile) {
    TempDir tmp;
    const fs::path final_path = remember::path(tmp.path());
    // A file cannot be renamed over a directory, so the save gets as far as its last step and
    // fails there.
    write_file(final_path / "keep", {7});  // "remembered.cred" is a directory that is not empty

    auto saved = remember::save(tmp.path(), "alice", "pw");
    ASSERT_FALSE(saved);
    const fs::path temp = tmp.path() / "remembered.cred.tmp";
    EXPECT_EQ(saved.error().message(), "数据不合法：改名 \"" + temp.string() + "\" → \"" +
                                           final_path.string() + "\" 失败：Is a directory");
    EXPECT_EQ(read_file(final_path / "keep"), Bytes{7});
    // The temporary file is complete at this point: it has its private mode and opens to the full
    // record. Only the rename is missing.
    ASSERT_TRUE(fs::is_regular_file(temp));
    EXPECT_EQ(mode_of(temp), 0600u);
    EXPECT_THAT(plaintext_of_file(temp), ::testing::StartsWith(R"({"login_name":"alice","password":"pw",)"));
}

// A link planted at the temporary name would have the sealed secret written
// wherever it points, and then become the remembered file itself.
TEST(RememberSave, NeverWritesThroughALinkAtTheTemporaryName) {
    TempDir tmp, elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    write_file(victim, {'k', 'e', 'e', 'p'});
    const fs::path temp = tmp.path() / "remembered.cred.tmp";
    fs::create_symlink(victim, temp);
    // Never created by the test, so if it exists later, save() has written through the link.
    const fs::path dangling = elsewhere.path() / "would-be-created";

    ASSERT_TRUE(remember::save(tmp.path(), "alice", "pw"));
    EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
    const fs::path file = remember::path(tmp.path());
    // Looks at the name itself. is_regular_file() on the next line follows links and would accept
    // a link to a regular file.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    // symlink_status() examines the name without following it. A plain exists() would report a
    // link with a missing target as absent and so overlook a leftover link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    ASSERT_TRUE(remember::load(tmp.path()));

    // A link to a file that does not exist yet is not followed either.
    fs::create_symlink(dangling, temp);
    ASSERT_TRUE(remember::save(tmp.path(), "bob", "pw"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
    EXPECT_EQ(remember::load(tmp.path())->login_name, "bob");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(RememberSave, ReportsTheDirectoryAndWriteFailuresWithQuotedPaths) {
    TempDir tmp;
    // Quotation marks, backslashes and line breaks in a path are escaped.
    const fs::path odd = tmp.path() / "a\"b\\c\nd";
    const std::string odd_shown = tmp.path().string() + "/a\\\"b\\\\c\\nd";

    // A directory under the temporary name makes the write fail, before a rename is tried.
    fs::create_directories(odd / "remembered.cred.tmp");
    auto write_failed = remember::save(odd, "alice", "pw");
    ASSERT_FALSE(write_failed);
    EXPECT_EQ(write_failed.error().message(),
              "数据不合法：写不了 \"" + odd_shown + "/remembered.cred.tmp\"：Is a directory");

    // A regular file in the place of a parent directory, so the data directory cannot be created
    // below it.
    write_file(tmp.path() / "plain-file", {1});
    auto mkdir_failed = remember::save(tmp.path() / "plain-file" / "zuv", "alice", "pw");
    ASSERT_FALSE(mkdir_failed);
    EXPECT_EQ(mkdir_failed.error().message(), "数据不合法：建不出数据目录 \"" +
                                                  (tmp.path() / "plain-file" / "zuv").string() +
                                                  "\"：Not a directory");
}

// ---- Loading ----

TEST(RememberLoad, KeepsOrDeletesEachKindOfFile) {
    const std::string good = file_plaintext("alice", "pw", 1700000000123);
    Bytes damaged = sealed_file(good);
    // The plaintext has 63 bytes and the file 1 + 16 + 24 + 63 + 16 = 120, so the changed byte is
    // at offset 60, inside the ciphertext. The format byte and the key id stay intact.
    damaged[damaged.size() / 2] ^= 0x20;
    Bytes other_format = sealed_file(good);
    // The blob behind the changed byte would still open, so the format byte alone is the reason
    // for the refusal.
    other_format[0] = 0x02;

    struct Expected {
        std::string name;
        std::string password;
        std::int64_t saved_at;
    };
    // `value` is what load() must return, nothing if it is to return none, and `kept` says whether
    // the file must still be there afterwards.
    struct Case {
        const char* what;
        Bytes content;
        std::optional<Expected> value;
        bool kept;
    };
    // The cases follow three rules. A file with the wrong format byte, a blob the key refuses, or
    // a record with an empty name or password is deleted. A blob that opens but does not hold the
    // expected JSON gives nothing and is kept. An unusable saved_at costs just the time, which
    // becomes 0: 9223372036854775808 is one more than a signed 64-bit number can hold, while -5 is
    // taken as it is.
    const Case cases[] = {
        {"a saved file", sealed_file(good), Expected{"alice", "pw", 1700000000123}, true},
        {"empty file", {}, std::nullopt, false},
        {"first byte 0x02", other_format, std::nullopt, false},
        {"the format byte alone", {0x01}, std::nullopt, false},
        {"sealed under another user's key", foreign_file(good), std::nullopt, false},
        {"sealed with other entropy", sealed_file(good, "not the entropy of this program!"), std::nullopt,
         false},
        {"damaged blob", damaged, std::nullopt, false},
        {"plaintext not JSON", sealed_file("login_name=alice"), std::nullopt, true},
        {"plaintext not an object", sealed_file(R"(["alice","pw",1])"), std::nullopt, true},
        {"text after the object", sealed_file(good + "x"), std::nullopt, true},
        {"missing password", sealed_file(R"({"login_name":"alice","saved_at":1})"), std::nullopt, true},
        {"missing login_name", sealed_file(R"({"password":"pw","saved_at":1})"), std::nullopt, true},
        {"password not a string", sealed_file(R"({"login_name":"alice","password":12,"saved_at":1})"),
         std::nullopt, true},
        {"a key given twice", sealed_file(R"({"login_name":"alice","password":"pw","password":"other"})"),
         std::nullopt, true},
        {"saved_at as a string", sealed_file(R"({"login_name":"alice","password":"pw","saved_at":"1700"})"),
         Expected{"alice", "pw", 0}, true},
        {"saved_at fractional", sealed_file(R"({"login_name":"alice","password":"pw","saved_at":1.5})"),
         Expected{"alice", "pw", 0}, true},
        {"saved_at beyond 64 bits",
         sealed_file(R"({"login_name":"alice","password":"pw","saved_at":9223372036854775808})"),
         Expected{"alice", "pw", 0}, true},
        {"saved_at missing", sealed_file(R"({"login_name":"alice","password":"pw"})"),
         Expected{"alice", "pw", 0}, true},
        {"saved_at negative", sealed_file(R"({"login_name":"alice","password":"pw","saved_at":-5})"),
         Expected{"alice", "pw", -5}, true},
        {"other keys ignored",
         sealed_file(
             R"({"v":[1,{"w":null}],"login_name":"\u5f20\u4e09","password":"a\"b","saved_at":7,"x":true})"),
         Expected{"张三", "a\"b", 7}, true},
        {"empty password", sealed_file(file_plaintext("alice", "", 1)), std::nullopt, false},
        {"empty login_name", sealed_file(file_plaintext("", "pw", 1)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path file = remember::path(tmp.path());
        write_file(file, c.content);

        auto loaded = remember::load(tmp.path());
        // Has to be an ASSERT, since the lines below read from `loaded` when a value is expected.
        ASSERT_EQ(loaded.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(loaded->login_name, c.value->name);
            EXPECT_EQ(loaded->password.expose(), c.value->password);
            EXPECT_EQ(loaded->saved_at, c.value->saved_at);
        }
        EXPECT_EQ(fs::exists(file), c.kept);
        if (c.kept) {
            // Being kept also means being unchanged: load() must not rewrite the file, not even
            // one whose saved_at it could not use.
            EXPECT_EQ(read_file(file), c.content);
        }
    }
}

TEST(RememberLoad, LeavesWhatItCannotReadAlone) {
    TempDir none, directory;
    EXPECT_FALSE(remember::load(none.path()));
    EXPECT_TRUE(fs::is_empty(none.path()));

    // The name of the remembered file is a directory here. load() must return nothing and must not
    // delete what is inside.
    write_file(remember::path(directory.path()) / "inside", {1});
    EXPECT_FALSE(remember::load(directory.path()));
    EXPECT_EQ(read_file(remember::path(directory.path()) / "inside"), Bytes{1});
}

// ---- Clearing ----

TEST(RememberClear, DeletesTheFileAndIgnoresEverythingElse) {
    TempDir file, none, directory;
    ASSERT_TRUE(remember::save(file.path(), "alice", "pw"));
    remember::clear(file.path());
    EXPECT_FALSE(fs::exists(remember::path(file.path())));

    remember::clear(none.path());
    // Not even the data directory exists. clear() returns nothing, so all that can be checked is
    // that it does not throw.
    remember::clear(none.path() / "no" / "such" / "directory");

    // Left empty on purpose for the check: a general remove call would delete an empty directory,
    // and clear() must not.
    fs::create_directories(remember::path(directory.path()));
    remember::clear(directory.path());
    EXPECT_TRUE(fs::is_directory(remember::path(directory.path())));
}

// ---- A keyring that cannot be asked ----

TEST(RememberKeyringUnreachable, SaveFailsAndLoadKeepsTheFile) {
    TempDir tmp;
    // Sealed by this process, with the keyring of the test session, so the file is valid and the
    // child fails for want of a keyring alone.
    ASSERT_TRUE(remember::save(tmp.path() / "mine", "alice", "pw"));
    const Bytes before = read_file(remember::path(tmp.path() / "mine"));

    const auto run =
        run_child({"timeout", "120", self_path()},
                  {{"ZUV_REMEMBER_TEST_JOB", "unreachable"},
                   {"ZUV_REMEMBER_TEST_DIR", tmp.path().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()}});
    EXPECT_EQ(run.status, 0);
    // The child reports the file as absent because it could not be opened; the checks below show
    // that it has not been touched.
    EXPECT_EQ(run.out, std::string("save: ") + kProtectRefused + "\nmine: absent\n");

    // Not even the data directory has been made, so a failed seal leaves no trace on the disk.
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    EXPECT_EQ(read_file(remember::path(tmp.path() / "mine")), before);
    auto loaded = remember::load(tmp.path() / "mine");  // the keyring is back
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->login_name, "alice");
}

// A Secret Service that takes every call and never answers: save and load
// give up within their time limit (not the bus's 25 s per call), as with a
// keyring that cannot be reached, and the file stays.
TEST(RememberKeyringUnreachable, AKeyringThatNeverAnswersIsGivenUpOn) {
    // The child gets a bus of its own, on which it plays the silent service itself, so the Secret
    // Service of the test session is not disturbed.
    TempDir tmp;
    ASSERT_TRUE(remember::save(tmp.path() / "mine", "alice", "pw"));
    const Bytes before = read_file(remember::path(tmp.path() / "mine"));

    // Bounded well below the two 25 s waits of a keyring without a limit.
    const auto run = run_child({"timeout", "20", "dbus-run-session", "--", self_path()},
                               {{"ZUV_REMEMBER_TEST_JOB", "silent"},
                                {"ZUV_REMEMBER_TEST_DIR", tmp.path().string()},
                                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                {"GNOME_KEYRING_CONTROL", std::nullopt}});
    // A status of 0 also shows that the child finished before "timeout" would have stopped it.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("save: ") + kProtectRefused + "\nmine: absent\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    EXPECT_EQ(read_file(remember::path(tmp.path() / "mine")), before);
}

TEST(RememberKeyringLocked, NoKeyYetAndTheDefaultCollectionLocked) {
    TempDir tmp, scratch;
    // Sealed here and not in the child, whose keyring therefore has never held the key.
    const Bytes foreign = foreign_file(file_plaintext("alice", "pw", 1));
    write_file(remember::path(tmp.path() / "foreign"), foreign);

    const auto run = run_with_private_keyring("locked-without-key", tmp.path(), scratch.path());
    EXPECT_EQ(run.status, 0);
    // Without the keyring unlocked, even a blob of a key it does not show may
    // be one it hides: kept.
    EXPECT_EQ(run.out, std::string("lock: ok\nsave: ") + kProtectRefused + "\nforeign: absent\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    // With an unlocked keyring the same kind of file is deleted on load. Here the answer is that
    // the keyring is unavailable, not that it refuses, and that keeps the file.
    EXPECT_EQ(read_file(remember::path(tmp.path() / "foreign")), foreign);
}

TEST(RememberKeyringLocked, TheUsersKeyLockedAway) {
    // "mine" does not exist yet. The child creates it under `tmp`, where it outlives the private
    // keyring that `scratch` holds.
    TempDir tmp, scratch;
    const Bytes foreign = foreign_file(file_plaintext("alice", "pw", 1));
    write_file(remember::path(tmp.path() / "foreign"), foreign);

    const auto run = run_with_private_keyring("locked-with-key", tmp.path(), scratch.path());
    EXPECT_EQ(run.status, 0);
    // "mine" goes from loaded to absent with nothing but the lock in between. The save at the end
    // fails although the user already has a key, because a locked key cannot be read for sealing
    // either.
    EXPECT_EQ(run.out,
              std::string("save: ok\nmine: loaded alice\nlock: ok\nmine: absent\nforeign: absent\nsave: ") +
                  kProtectRefused + "\n");
    // The child reported the file as absent after the lock, yet it is still there, so the last
    // load below has something to delete.
    EXPECT_TRUE(remember::exists(tmp.path() / "mine"));
    EXPECT_EQ(read_file(remember::path(tmp.path() / "foreign")), foreign);
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
    // The private keyring's key is not this session's: here the file is
    // another user's, and loading it deletes it.
    EXPECT_FALSE(remember::load(tmp.path() / "mine"));
    EXPECT_FALSE(remember::exists(tmp.path() / "mine"));
}

}  // namespace
}  // namespace zuv::store
