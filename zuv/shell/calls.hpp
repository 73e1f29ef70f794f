// Calls and events between the page and the application: each message of
// the page is answered exactly once, through its Reply; a command call goes
// to the command handler as a Call, and events wait for the page's pump (a
// message held open) and go out with its answer. Private to the application
// shell (application_internal.hpp); Call and Handle::emit are declared in
// application.hpp.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace zuv::shell::detail {

// The pending answer to one message of the page (main thread only).
//
// The answer goes back as text, through the reply's error message, and the
// shell's script in the page reads its envelope from there. An answer given
// as a script value would have to be made in the script context that the
// engine keeps for decoding and encoding these messages: the engine drops
// that context after a few idle seconds and makes a new one on the next
// message, and the public interface does not hand it out. A value made in the
// context of the message that is being answered (held open for a long-running
// command or the event pump) therefore ends up in a context that the engine
// has already let go of; the last release was then ours, tearing down that
// context's whole script machine from the middle of our event loop, and that
// teardown reads freed memory and crashes. Text needs no script context on
// our side: the shell holds none and makes no script values.
struct Reply {
    explicit Reply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    ~Reply() { webkit_script_message_reply_unref(reply_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void send(const std::string& envelope) {
        webkit_script_message_reply_return_error_message(reply_, envelope.c_str());
    }

private:
    WebKitScriptMessageReply* reply_;
};

// The content manager's handler of the page's messages, for the window
// (WebWindow) `window`.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer window);

}  // namespace zuv::shell::detail
