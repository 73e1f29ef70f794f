/*
 * Builds the JavaScript that gives one window's page its interface to the shell. interface_script
 * copies the template kSource and fills its @NAME@ placeholders through replace_all. In the page,
 * commands, subscriptions, window operations and key notices go through one function, send, which
 * posts an envelope holding the window's token, an id drawn afresh for each document, and a kind.
 * Events travel the other way as answers to a standing "pump" request, which is sent again once a
 * batch has been delivered. In a subframe, or without the message channel, the script defines
 * nothing.
 */
#include "zuv/shell/script.hpp"

#include "zuv/shell/protocol.hpp"

namespace zuv::shell {

namespace {

// listen stores the handler before it sends, so no event can come for an id the page does not know
// yet, and removes it if the shell refuses. unlisten deletes it before sending, so events still on
// their way are dropped by deliver. An error thrown by a handler is rethrown from a timer, which
// lets the rest of the batch through and the pump go on. invoke("ping") sends
// "cmd":"ping","args":{}, while arguments that stringify to nothing, such as a function, go as
// null. A rejected pump is not repeated, which ends event delivery for that document.
constexpr std::string_view kSource = R"js((() => {
  "use strict";
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@CHANNEL@];
  if (!channel || typeof channel.postMessage !== "function") return;

  const TOKEN = @TOKEN@;
  const LABEL = @LABEL@;
  const DRAG = @DRAG@;
  const NO_ANSWER = "界面外壳没有回答这次调用";
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const isSafeInteger = Number.isSafeInteger;
  const P = Promise;
  const later = setTimeout;
  const DOC = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("");
  const listeners = new Map();
  let nextId = 1;

  const describe = (error) => String(error && error.message ? error.message : error);

  const send = (kind, fields) => new P((resolve, reject) => {
    const text = '{"t":' + stringify(TOKEN) + ',"d":' + stringify(DOC) + ',"k":' + stringify(kind) +
      (fields ? "," + fields : "") + "}";
    // The shell answers with the envelope as the text of the channel's
    // rejection; a fulfilled post is a message the shell did not take.
    post(text).then(() => reject(NO_ANSWER), (error) => {
      const reply = error !== null && typeof error === "object" ? error.message : undefined;
      let envelope = null;
      try { envelope = typeof reply === "string" && reply[0] === "{" ? parse(reply) : null; } catch (_) { envelope = null; }
      if (envelope !== null && typeof envelope === "object" && hasOwn.call(envelope, "ok")) resolve(envelope.ok);
      else if (envelope !== null && typeof envelope === "object" && hasOwn.call(envelope, "err")) reject(envelope.err);
      else reject(describe(error));
    });
  });

  const invoke = (command, args) => {
    if (typeof command !== "string") return P.reject("找不到命令：命令名必须是文本，这次调用的参数没有交给任何命令");
    let text;
    try { text = args === undefined ? "{}" : stringify(args); }
    catch (error) { return P.reject("命令 " + command + " 的参数写不成 JSON：" + describe(error)); }
    if (text === undefined) text = "null";
    return send("invoke", '"cmd":' + stringify(command) + ',"args":' + text);
  };

  const unlisten = (event, id) => {
    if (typeof event !== "string" || !isSafeInteger(id) || id < 1)
      return P.reject("取消订阅的参数不对：要的是事件名和订阅编号");
    const entry = listeners.get(id);
    if (entry && entry.event === event) listeners.delete(id);
    return send("unlisten", '"event":' + stringify(event) + ',"id":' + id).then(() => undefined);
  };

  const listen = (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function")
      return P.reject("订阅事件的参数不对：要的是事件名（文本）和处理函数");
    const id = nextId++;
    listeners.set(id, { event, handler });
    return send("listen", '"event":' + stringify(event) + ',"id":' + id).then(
      () => () => unlisten(event, id),
      (error) => { listeners.delete(id); throw error; });
  };

  const deliver = (batch) => {
    if (!isArray(batch)) return;
    for (const item of batch) {
      const entry = item && listeners.get(item.id);
      if (!entry || entry.event !== item.event) continue;
      try { entry.handler({ event: item.event, id: item.id, payload: item.payload }); }
      catch (error) { later(() => { throw error; }, 0); }
    }
  };
  const pump = () => { send("pump").then((batch) => { deliver(batch); pump(); }, () => {}); };

  const op = (name) => send("window", '"op":' + stringify(name));
  const current = freeze({
    label: LABEL,
    minimize: () => op("minimize").then(() => undefined),
    toggleMaximize: () => op("toggle_maximize").then(() => undefined),
    close: () => op("close").then(() => undefined),
    isMaximized: () => op("is_maximized").then((value) => value === true),
    startDragging: () => op("start_dragging").then(() => undefined),
  });

  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!target || typeof target.hasAttribute !== "function" || !target.hasAttribute(DRAG)) return;
    event.preventDefault();
    op(event.detail === 2 ? "toggle_maximize" : "start_dragging").catch(() => {});
  }, true);

  // Each key press the page sees is told to the shell, which holds a click
  // back until the page has seen the keys typed before it.
  window.addEventListener("keydown", (event) => {
    if (event.isTrusted) send("key").catch(() => {});
  }, true);

  const api = freeze({
    invoke,
    event: freeze({ listen, unlisten }),
    window: freeze({ current: () => current }),
  });
  Object.defineProperty(window, @GLOBAL@, { value: api, enumerable: false, configurable: false, writable: false });
  pump();
})();
)js";

// `from` must not be empty: an empty text is found at every position, and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that contains its own placeholder is
    // not expanded again. With a match at 100 and a value of 34 characters, the next search starts
    // at 134.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string interface_script(std::string_view token, std::string_view label) {
    std::string out(kSource);
    // The placeholders stand without quotes in the template, because json_string supplies the
    // whole string literal: handlers[@CHANNEL@] becomes handlers["zuv"]. Each placeholder needs
    // its line here, since one left in the text is a syntax error that keeps the entire script
    // from running.
    replace_all(out, "@CHANNEL@", json_string(kMessageHandler));
    replace_all(out, "@TOKEN@", json_string(token));
    replace_all(out, "@LABEL@", json_string(label));
    replace_all(out, "@DRAG@", json_string(kDragAttribute));
    replace_all(out, "@GLOBAL@", json_string(kGlobalName));
    return out;
}

}  // namespace zuv::shell
