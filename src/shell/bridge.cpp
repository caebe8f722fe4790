// The page bridge: `window.__CORV_IPC__`, the IPC scheme behind it, responders, channels,
// built-in window and event commands, and event delivery.
//
// A page's invoke() is a fetch POST to corv-ipc://localhost/<command>?json|raw. The
// request itself tells who called: the web view it came from and the Origin header of the
// frame that made it, which a page cannot forge, so a cross-origin iframe and a page that
// is being replaced are each judged as themselves.
#include <cstring>

#include "common/json.hpp"
#include "shell/core.hpp"
#include "shell/core_manifests.hpp"
#include "common/url.hpp"

namespace corv::shell {

// Carries calls from a page to the shell and brings answers, channel messages and events back. A
// request is tied to its window, page serial and caller, checked against the permissions, and only
// then is its body read and decoded; run_ipc_call() routes it to the built-in window or event
// commands or to the application's handler. The shared ResponderState answers at most once.
// Messages the other way collect in the window's outbox and go out as one script. Window state is
// used on the main thread, which other threads reach through AppCore::post().
static const char* kWindowKey = "corv-window-state";

// Borrowed pointer, null when nothing was attached to the web view under this key.
static WindowState* state_of_webview(WebKitWebView* v) {
  return static_cast<WindowState*>(g_object_get_data(G_OBJECT(v), kWindowKey));
}

// ---------------------------------------------------------------- the page's script

std::string bridge_script(const std::string& label) {
  // JSON quoting turns the label into a complete script string literal, with quotes and
  // backslashes escaped.
  std::string l = nlohmann::json(label).dump();
  // The script installs itself once per frame and keeps its own references to fetch and JSON, so
  // later changes by the page do not affect it. Channel ids start at a random number, which makes
  // it unlikely that ids of successive pages coincide. A subframe adds "&sub" to its calls. The
  // JSON limit here counts UTF-16 units while the shell counts bytes, so "é" is 1 here and 2
  // there; the shell's own check is still needed.
  return R"JS((function () {
  if (window.__CORV_IPC__) return;
  var LABEL = )JS" + l + R"JS(;
  var BASE = 'corv-ipc://localhost/';
  var SUB = window.top !== window;
  var MAX_JSON = )JS" + std::to_string(kMaxJsonBody) + R"JS(, MAX_RAW = )JS" +
         std::to_string(kMaxRawBody) + R"JS(;
  var fetch_ = window.fetch.bind(window);
  var stringify = JSON.stringify, parse = JSON.parse;
  var channels = new Map();
  var seed = new Uint32Array(1);
  crypto.getRandomValues(seed);
  var next = (seed[0] % 2000000000) + 1;
  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError('Channel needs new');
    var id = next++;
    if (next > 4294967295) next = 1;
    Object.defineProperty(this, 'id', { value: id, enumerable: true });
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var c = channels.get(batch[i][0]);
      if (!c) continue;
      try { c.onmessage(batch[i][1]); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }
  Object.defineProperty(window, Symbol.for('corv.ipc.deliver'), { value: deliver });
  function tooLarge(cmd, kind) {
    return 'invalid args for command `' + String(cmd) + '`: ' + (kind === 'raw'
      ? )JS" + nlohmann::json(body_too_large_text(true)).dump() + R"JS(
      : )JS" + nlohmann::json(body_too_large_text(false)).dump() + R"JS();
  }
  function invoke(cmd, args) {
    var body, kind;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args; kind = 'raw';
      // Refused here already so that nothing that large is copied to the shell.
      if (args.byteLength > MAX_RAW) return Promise.reject(tooLarge(cmd, kind));
    } else {
      try { body = stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e && e.message || e)); }
      kind = 'json';
      if (body.length > MAX_JSON) return Promise.reject(tooLarge(cmd, kind));
    }
    return fetch_(BASE + encodeURIComponent(String(cmd)) + '?' + kind + (SUB ? '&sub' : ''),
                  { method: 'POST', body: body, cache: 'no-store' })
      .then(function (r) {
        var type = r.headers.get('Content-Type') || '';
        if (type.indexOf('application/octet-stream') === 0) {
          // arrayBuffer() slows down with every chunk already gathered; a large answer is
          // read chunk by chunk into a buffer of its announced size instead.
          var len = +(r.headers.get('Content-Length') || 0);
          if (!r.body || !(len > 1048576)) return r.arrayBuffer();
          var out = new Uint8Array(len), off = 0, rd = r.body.getReader();
          var pump = function (c) {
            if (c.done) return off === len ? out.buffer : out.buffer.slice(0, off);
            var v = c.value;
            if (off + v.length > out.length) {
              var g = new Uint8Array((off + v.length) * 2);
              g.set(out.subarray(0, off));
              out = g;
            }
            out.set(v, off);
            off += v.length;
            return rd.read().then(pump);
          };
          return rd.read().then(pump);
        }
        return r.text().then(function (t) {
          var v = t.length ? parse(t) : null;
          if (r.ok) return v;
          throw v;
        });
      }, function (e) { throw String(e && e.message || e); });
  }
  function listen(event, handler) {
    var ch = new Channel(function (m) { handler(m); });
    return invoke('plugin:event|listen', { event: event, handler: ch }).then(function (id) {
      return function () {
        channels.delete(ch.id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (e) { channels.delete(ch.id); throw e; });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload }).then(function () {});
  }
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-corv-drag-region')) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    invoke('plugin:window|' + cmd, { label: LABEL }).catch(function () {});
  }, true);
  Object.defineProperty(window, '__CORV_IPC__', {
    value: Object.freeze({ invoke: invoke, Channel: Channel, listen: listen, emit: emit }),
    enumerable: false, writable: false, configurable: false
  });
})();
)JS";
}

// ---------------------------------------------------------------- responders

struct ResponderState {
  // Weak, so that a responder kept by a handler does not keep the core alive.
  std::weak_ptr<AppCore> core;
  WebKitURISchemeRequest* req = nullptr;  // owned until answered
  std::string command;
  std::string label;
  Caller caller;
  // The window's page serial when the request arrived; a different value later means that the page
  // was replaced.
  uint64_t serial = 0;
  bool main_frame = true;
  // Atomic because a handler may answer from another thread while the last copies are being
  // dropped.
  std::atomic<bool> done{false};

  void answer(uint16_t status, const char* type, std::vector<uint8_t> body);
  // Runs when the last Responder copy goes. A handler that forgets to answer therefore still makes
  // the page's promise reject instead of leaving it pending.
  ~ResponderState() {
    if (!done.load()) {
      std::string t = nlohmann::json("Command " + command + " ended without an answer").dump();
      answer(400, "application/json", std::vector<uint8_t>(t.begin(), t.end()));
    }
  }
};

// Main thread only. Takes over the reference to the request that handle_ipc_request() acquired and
// releases it at the end, so it must run once per request.
static void finish_ipc(AppCore& core, const std::string& label, WebKitURISchemeRequest* req,
                       uint16_t status, const char* type, std::vector<uint8_t> body) {
  // Channel messages sent before the answer reach the page first.
  if (auto w = core.find_window(label)) core.flush_outbox(*w);
  SchemeResponse r;
  r.status = status;
  // The page's origin differs from that of the IPC scheme, so without the allow-origin header
  // fetch would not let the page read the answer.
  r.headers = {{"Content-Type", type}, {"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", "no-store"}};
  // The page sizes its buffer for a bytes answer from this.
  if (body.size() > 1048576) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  finish_scheme(req, std::move(r));
  g_object_unref(req);
}

void ResponderState::answer(uint16_t status, const char* type, std::vector<uint8_t> body) {
  // The exchange picks one winner even between threads; later answers, the destructor's included,
  // are ignored.
  if (done.exchange(true)) return;
  auto c = core.lock();
  if (!c) return;
  WebKitURISchemeRequest* r = req;
  // The pointer is handed on together with its reference, and nothing in this object uses the
  // request again.
  req = nullptr;
  // Anything off the main thread, or before the loop has started, goes through the queue, because
  // the web view may be used only on the main thread.
  if (c->is_main() && c->loop_running) {
    finish_ipc(*c, label, r, status, type, std::move(body));
    return;
  }
  // Shared so that copying the closure does not copy a body that may be large.
  auto b = std::make_shared<std::vector<uint8_t>>(std::move(body));
  AppCore* cp = c.get();
  std::string l = label;
  // Refused after the loop ended: the request is left to the process's end.
  cp->post([cp, l, r, status, type, b] { finish_ipc(*cp, l, r, status, type, std::move(*b)); });
}

static std::vector<uint8_t> bytes_of(std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// These three getters need a connected responder, while the resolve and reject methods do nothing
// on an empty one.
const std::string& Responder::command() const { return st_->command; }
const std::string& Responder::window_label() const { return st_->label; }
const Caller& Responder::caller() const { return st_->caller; }
void Responder::resolve_json(std::string t) const {
  if (st_) st_->answer(200, "application/json", bytes_of(std::move(t)));
}
void Responder::resolve_bytes(std::vector<uint8_t> b) const {
  if (st_) st_->answer(200, "application/octet-stream", std::move(b));
}
void Responder::reject_json(std::string t) const {
  if (st_) st_->answer(400, "application/json", bytes_of(std::move(t)));
}
void Responder::reject_text(std::string_view m) const {
  // Bytes that are not valid UTF-8 are replaced; with the default setting dump() would throw on
  // them.
  reject_json(nlohmann::json(std::string(m)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
// An empty responder counts as answered, since there is nobody left to answer.
bool Responder::answered() const { return !st_ || st_->done.load(); }

// "__CHANNEL__:42" gives 42. A missing prefix, an empty number, a sign or any other non-digit
// gives none.
std::optional<uint32_t> parse_channel_ref(std::string_view v) {
  constexpr std::string_view p = "__CHANNEL__:";
  if (v.substr(0, p.size()) != p) return std::nullopt;
  v.remove_prefix(p.size());
  // Ten digits are enough for 4294967295, and ten nines still fit in 64 bits, so the sum below
  // cannot overflow before the range check.
  if (v.empty() || v.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > 0xffffffffu) return std::nullopt;
  return uint32_t(n);
}

Expected<Channel, std::string> Responder::channel(std::string_view value) const {
  auto id = parse_channel_ref(value);
  // Delivery scripts run in the main frame, so a channel created in a subframe would never receive
  // its messages.
  if (st_ && !st_->main_frame) return unexpected(std::string(kMainFrameOnly));
  if (!id || !st_)
    return unexpected("invalid channel value `" + std::string(value) +
                      "`, expected a string in the `__CHANNEL__:ID` format");
  Channel c;
  // Becomes a strong reference, so an open channel keeps the core alive; if the core is already
  // gone, send() refuses.
  c.core_ = st_->core.lock();
  c.window_label_ = st_->label;
  c.page_serial_ = st_->serial;
  c.id_ = *id;
  return c;
}

// Callable from any thread. Success means that the message was queued: it is still dropped if the
// window closes or the page is replaced before delivery.
Expected<void, std::string> Channel::send(std::string json_text) const {
  if (!core_) return unexpected(std::string("the channel is not connected"));
  // The text becomes part of a script in the page: only a JSON value may go there.
  if (auto v = json::parse(json_text); !v) return unexpected("the message is not JSON: " + v.error().to_string());
  auto core = core_;
  std::string label = window_label_;
  uint64_t serial = page_serial_;
  uint32_t id = id_;
  auto run = [core, label, serial, id, t = std::move(json_text)]() mutable {
    // Looked up again on the main thread, because the window may have closed since the check made
    // by the caller's thread.
    if (auto w = core->find_window(label)) core->queue_channel_message(*w, serial, id, std::move(t));
  };
  // This early check exists to give the caller an error; the lookup inside the closure is the one
  // that decides.
  if (!core->find_window(label)) return unexpected("no window labelled " + label);
  if (!core->post(std::move(run))) return unexpected(std::string(kLoopEnded));
  return {};
}

// ---------------------------------------------------------------- channel delivery

static gboolean flush_cb(gpointer data) {
  // The heap-allocated shared pointer keeps the window's state alive until the idle source runs,
  // and is freed here.
  auto* hold = static_cast<std::shared_ptr<WindowState>*>(data);
  if (auto c = (*hold)->core.lock()) c->flush_outbox(**hold);
  delete hold;
  return G_SOURCE_REMOVE;
}

void AppCore::queue_channel_message(WindowState& w, uint64_t serial, uint32_t channel,
                                    std::string json) {
  // A message sent for page 4 that arrives after page 5 was committed is dropped; otherwise it
  // could reach an unrelated channel with the same id.
  if (w.destroyed || serial != w.page_serial) return;  // that page is gone
  w.outbox.emplace_back(channel, std::move(json));
  // A flush is already waiting and will take this message along.
  if (w.flush_queued) return;
  w.flush_queued = true;
  // Sent together with whatever else the queue hands over in the same turn.
  auto hold = find_window(w.label);
  if (!hold) return;
  // dispatch_queue() empties the whole queue in one turn, so a run of sends is gathered before
  // this source fires and costs one script.
  g_idle_add_full(G_PRIORITY_DEFAULT, flush_cb, new std::shared_ptr<WindowState>(hold), nullptr);
}

// Also called just before an answer is sent. The idle flush that was waiting then finds the outbox
// empty and does nothing.
void AppCore::flush_outbox(WindowState& w) {
  // Cleared before anything else, so that the next message schedules a flush again even when this
  // call returns early.
  w.flush_queued = false;
  if (w.outbox.empty() || !w.webview) return;
  // Messages 1 for channel 7 and "a" for channel 9 become d([[7,1],[9,"a"]]). The d&& test makes
  // the script do nothing in a page that lacks the bridge.
  std::string js = "(function(d){d&&d([";
  bool first = true;
  for (auto& [id, msg] : w.outbox) {
    if (!first) js += ',';
    first = false;
    js += '[';
    js += std::to_string(id);
    js += ',';
    // Inserted unquoted as script source, so everything put in the outbox has to be JSON already;
    // the senders check that.
    js += msg;
    js += ']';
  }
  js += "])})(window[Symbol.for('corv.ipc.deliver')]);";
  w.outbox.clear();
  webkit_web_view_evaluate_javascript(w.webview, js.c_str(), gssize(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Must run for each new page. Raising the serial makes late calls and messages of the old page
// recognisable, and the new page starts without listeners and has to register its own.
void AppCore::page_committed(WindowState& w) {
  ++w.page_serial;
  w.listeners.clear();
  w.outbox.clear();
}

// ---------------------------------------------------------------- events

void AppCore::deliver_event_on_main(const std::optional<std::string>& target,
                                    const std::string& event, const std::string& payload,
                                    const std::optional<std::string>& source) {
  // Handlers are copied under the lock and called without it, so they may listen or unlisten
  // themselves. One removed during this delivery is still called this time.
  std::vector<std::pair<uint32_t, EventHandler>> hs;
  {
    std::lock_guard lk(ev_mu);
    for (auto& [id, l] : shell_listeners)
      if (l.event == event) hs.emplace_back(id, l.handler);
  }
  // The target narrows only the windows below; listeners inside the program also hear events
  // addressed to a single window.
  for (auto& [id, h] : hs) h(Event{event, id, payload, source});
  std::vector<std::shared_ptr<WindowState>> ws;
  {
    std::lock_guard lk(win_mu);
    for (auto& [l, w] : windows)
      if (!target || l == *target) ws.push_back(w);
  }
  std::string name = nlohmann::json(event).dump();
  for (auto& w : ws) {
    for (auto& [id, l] : w->listeners) {
      if (l.event != event) continue;
      // For listener 12 this gives {"event":"saved","id":12,"payload":{"ok":true}}. The payload is
      // pasted in as it stands, so it must be valid JSON.
      std::string msg = "{\"event\":" + name + ",\"id\":" + std::to_string(id) +
                        ",\"payload\":" + payload + "}";
      // Events share the outbox with channel messages, so the page receives both in the order they
      // were queued.
      queue_channel_message(*w, w->page_serial, l.channel, std::move(msg));
    }
  }
}

// The payload is parsed only to check it, and the original text is sent on, so numbers keep the
// form the sender wrote. Success means queued, not delivered.
Expected<void, std::string> AppCore::emit_from_any(std::optional<std::string> target,
                                                   const std::string& event,
                                                   const std::string& payload) {
  if (!is_valid_event_name(event)) return unexpected(invalid_event_name_text(event));
  auto p = json::parse(payload);
  if (!p) return unexpected("the payload is not JSON: " + p.error().to_string());
  auto run = [this, target, event, payload] { deliver_event_on_main(target, event, payload, std::nullopt); };
  if (!post(std::move(run))) return unexpected(std::string(kLoopEnded));
  return {};
}

Expected<void, std::string> AppHandle::emit(const std::string& event, const std::string& payload) const {
  if (!core_) return unexpected(std::string(kLoopEnded));
  return core_->emit_from_any(std::nullopt, event, payload);
}

Expected<void, std::string> AppHandle::emit_to(const std::string& label, const std::string& event,
                                               const std::string& payload) const {
  if (!core_) return unexpected(std::string(kLoopEnded));
  return core_->emit_from_any(label, event, payload);
}

Expected<uint32_t, std::string> AppHandle::listen(const std::string& event, EventHandler h) const {
  if (!core_) return unexpected(std::string(kLoopEnded));
  if (!is_valid_event_name(event)) return unexpected(invalid_event_name_text(event));
  // Page listeners draw from the same counter, so an id names one listener across the shell and
  // all pages.
  uint32_t id = core_->next_event_id++;
  std::lock_guard lk(core_->ev_mu);
  core_->shell_listeners[id] = AppCore::ShellListener{event, std::move(h)};
  return id;
}

// An unknown id is ignored, so calling this twice is harmless.
void AppHandle::unlisten(uint32_t id) const {
  if (!core_) return;
  std::lock_guard lk(core_->ev_mu);
  core_->shell_listeners.erase(id);
}

// The text of one top-level member of a JSON object, exactly as written. The text has
// already passed the strict reader.
static std::optional<std::string_view> raw_member(std::string_view t, std::string_view key) {
  // Scans by position instead of serialising the parsed value again, which could change how
  // numbers look: for key "payload", {"payload":1.0e2} gives 1.0e2. The result is a view into the
  // input and is valid only as long as that text lives.
  size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    ++i;
  };
  auto skip_value = [&] {
    if (i >= t.size()) return;
    if (t[i] == '"') return skip_string();
    if (t[i] == '{' || t[i] == '[') {
      int depth = 0;
      // One counter serves both kinds of bracket, which is enough because the text is known to be
      // well formed. Strings are skipped whole, so the brace in {"a":"}"} does not change the
      // depth.
      while (i < t.size()) {
        char c = t[i];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          --depth;
          if (depth == 0) {
            ++i;
            return;
          }
        }
        ++i;
      }
      return;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
           t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
      ++i;
  };
  ws();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    ws();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    size_t ks = i;
    skip_string();
    auto k = nlohmann::json::parse(t.substr(ks, i - ks), nullptr, false);
    ws();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    ws();
    size_t vs = i;
    skip_value();
    if (k.is_string() && k.get<std::string>() == key) return t.substr(vs, i - vs);
    ws();
    // Anything but a comma here means that the object has ended without the key.
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

// ---------------------------------------------------------------- requests

static std::string missing_key(const std::string& cmd, const char* key) {
  return std::string("invalid args `") + key + "` for command `" + cmd + "`: command " + cmd +
         " missing required key " + key;
}

static std::string wrong_type(const std::string& cmd, const char* key, const char* want) {
  return std::string("invalid args `") + key + "` for command `" + cmd + "`: expected " + want;
}

// Builds the identity that permissions are checked against from the request itself, not from
// anything in the call's arguments.
Caller AppCore::caller_of(WebKitURISchemeRequest* req, const std::string& label) const {
  Caller c;
  c.window_label = label;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  if (!origin) return c;  // an opaque origin: no capability covers it
  std::string o = origin;
  c.origin = corv::url::origin_of(o);
  size_t sep = o.find("://");
  if (sep != std::string::npos) {
    std::string scheme = o.substr(0, sep);
    // URL schemes ignore case, so the name is lowered before it is looked up among the registered
    // ones.
    for (auto& ch : scheme) ch = char(g_ascii_tolower(ch));
    c.local_scheme = schemes.count(scheme) > 0;
  }
  return c;
}

// Percent-decoding that keeps every byte, an escaped NUL included, so that the name a
// refusal shows is the name the page sent.
static std::string url_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // "a%2Fb" becomes "a/b", while "%zz" and a "%4" at the very end stay as they are, because an
    // escape needs two hex digits after the sign.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex(s[i + 1])) >= 0 && (lo = hex(s[i + 2])) >= 0) {
      out.push_back(char(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The page script embeds these same texts, so a body refused in the page and one refused in the
// shell read alike.
std::string body_too_large_text(bool raw) {
  return raw ? "the raw body is larger than 64 MiB (" + std::to_string(kMaxRawBody) + " bytes)"
             : "the JSON body is larger than 4 MiB (" + std::to_string(kMaxJsonBody) +
                   " bytes); send larger data as a raw body";
}

// Acts on the window named by the "label" argument, which need not be the one that called. Each
// path answers the responder once: errors, queries and close return early, and the rest share the
// null answer at the end.
static void run_window_command(AppCore& core, const std::string& name, const nlohmann::json& args,
                               const Responder& r) {
  const std::string cmd = name;
  if (!args.is_object() || !args.contains("label")) return r.reject_text(missing_key(cmd, "label"));
  if (!args["label"].is_string()) return r.reject_text(wrong_type(cmd, "label", "a string"));
  auto w = core.find_window(args["label"].get<std::string>());
  if (!w) return r.reject_text("window not found");
  GtkWindow* gw = GTK_WINDOW(w->window);
  Window h = core.window_handle(w->label);
  if (name == "start_dragging") {
    (void)h.start_dragging();
  } else if (name == "internal_toggle_maximize" || name == "toggle_maximize") {
    if (gtk_window_is_maximized(gw))
      gtk_window_unmaximize(gw);
    else
      gtk_window_maximize(gw);
  } else if (name == "minimize") {
    gtk_window_iconify(gw);
  } else if (name == "close") {
    r.resolve_json("null");  // answered before the window goes
    gtk_window_close(gw);
    return;
  } else if (name == "is_maximized") {
    return r.resolve_json(gtk_window_is_maximized(gw) ? "true" : "false");
  } else if (name == "set_theme") {
    // The key must be present even to clear the theme: {"label":"main","value":null} passes an
    // empty theme on, while leaving "value" out is an error.
    if (!args.contains("value")) return r.reject_text(missing_key(cmd, "value"));
    auto& v = args["value"];
    std::optional<Theme> t;
    if (v.is_string() && v.get<std::string>() == "light")
      t = Theme::Light;
    else if (v.is_string() && v.get<std::string>() == "dark")
      t = Theme::Dark;
    else if (!v.is_null())
      return r.reject_text(wrong_type(cmd, "value", "\"light\", \"dark\" or null"));
    (void)h.set_theme(t);
  } else if (name == "set_title") {
    if (!args.contains("value")) return r.reject_text(missing_key(cmd, "value"));
    if (!args["value"].is_string()) return r.reject_text(wrong_type(cmd, "value", "a string"));
    gtk_window_set_title(gw, args["value"].get<std::string>().c_str());
  } else {
    // Permission was already granted at this point, so the refusal says that the command does not
    // exist, not that it is forbidden.
    return r.reject_text("Command plugin:window|" + name + " not found");
  }
  r.resolve_json("null");
}

// The serial is the page's at the time of the call, while caller holds the window's present state;
// the body is read in between, so the two can differ.
static void run_event_command(AppCore& core, WindowState& caller, bool main_frame, uint64_t serial,
                              const std::string& name, const nlohmann::json& args,
                              std::string_view raw, const Responder& r) {
  const std::string cmd = name;
  if (!args.is_object() || !args.contains("event")) return r.reject_text(missing_key(cmd, "event"));
  if (!args["event"].is_string()) return r.reject_text(wrong_type(cmd, "event", "a string"));
  std::string event = args["event"].get<std::string>();
  if (!is_valid_event_name(event)) return r.reject_text(invalid_event_name_text(event));
  if (name == "emit") {
    // The payload's text as the page wrote it (it is part of a body that already parsed).
    std::string payload = "null";
    // The page's own spelling is preferred, and the parsed value is written out again only if that
    // text cannot be extracted. With no payload at all, listeners receive null.
    if (auto p = raw_member(raw, "payload"); p && json::parse(*p)) payload = std::string(*p);
    else if (args.contains("payload")) payload = args["payload"].dump();
    // Answered first, so the emitting page does not wait for the listeners' handlers.
    r.resolve_json("null");
    // No target is given, so every window with a listener for the event receives it, the sender's
    // own included.
    core.deliver_event_on_main(std::nullopt, event, payload, caller.label);
  } else if (name == "listen") {
    if (!main_frame) return r.reject_text(kMainFrameOnly);
    // Registering now would attach the old page's channel id to the listeners of the page that
    // replaced it.
    if (caller.page_serial != serial) return r.reject_text("the page that called is gone");
    if (!args.contains("handler")) return r.reject_text(missing_key(cmd, "handler"));
    if (!args["handler"].is_string()) return r.reject_text(wrong_type(cmd, "handler", "a channel"));
    auto ch = parse_channel_ref(args["handler"].get<std::string>());
    if (!ch)
      return r.reject_text("invalid channel value `" + args["handler"].get<std::string>() +
                           "`, expected a string in the `__CHANNEL__:ID` format");
    uint32_t id = core.next_event_id++;
    caller.listeners[id] = PageListener{event, *ch};
    r.resolve_json(std::to_string(id));
  } else if (name == "unlisten") {
    if (!args.contains("eventId")) return r.reject_text(missing_key(cmd, "eventId"));
    if (!args["eventId"].is_number_unsigned()) return r.reject_text(wrong_type(cmd, "eventId", "a listener id"));
    uint64_t id = args["eventId"].get<uint64_t>();
    // The cast drops the high bits, so 4294967297 would find listener 1; the range test on the
    // next line rejects that match.
    auto it = caller.listeners.find(uint32_t(id));
    if (id <= 0xffffffffu && it != caller.listeners.end() && it->second.event == event) caller.listeners.erase(it);
    // An unknown id, or one that belongs to another event, removes nothing and still succeeds.
    r.resolve_json("null");
  } else {
    r.reject_text("Command plugin:event|" + name + " not found");
  }
}

void AppCore::handle_ipc_request(WebKitURISchemeRequest* req) {
  auto st = std::make_shared<ResponderState>();
  st->core = weak_from_this();
  // The extra reference keeps the request alive through the asynchronous read and a possibly late
  // answer; finish_ipc() gives it back.
  st->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  Responder r;
  r.st_ = st;

  WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req);
  WindowState* w = v ? state_of_webview(v) : nullptr;
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  // The bridge percent-encodes the name, so plugin%3Aevent%7Clisten turns into plugin:event|listen
  // before permissions see it.
  st->command = url_decode(path);
  if (!w) return r.reject_text("Command " + st->command + " not allowed by ACL");
  // Label and serial are captured before the read starts, since the window may load another page
  // while the body arrives.
  st->label = w->label;
  st->serial = w->page_serial;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  st->caller = caller_of(req, w->label);
  // Only fetch calls of the bridge: a navigation or form is no invocation.
  if (!method || strcmp(method, "POST") != 0 || !permissions ||
      !permissions->allows(st->caller, st->command))
    return r.reject_text(PermissionStore::refusal_text(st->command));

  // Allowed: now the arguments are read, without blocking the main thread.
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  bool raw = false;
  size_t q = uri.find('?');
  // Here i stands on a separator. For "?raw&sub" the first pass reads "raw" up to the ampersand
  // and the second reads "sub"; without a query the loop does not run.
  for (size_t i = q; i != std::string::npos && i < uri.size();) {
    size_t end = uri.find('&', i + 1);
    std::string_view flag = std::string_view(uri).substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    if (flag == "raw") raw = true;
    if (flag == "sub") st->main_frame = false;
    i = end;
  }
  auto self = shared_from_this();
  // The callback owns the core and the responder state, so both survive until the body is in. The
  // limit depends on the flag: a raw body may be larger than a JSON one.
  read_request_body(req, raw ? kMaxRawBody : kMaxJsonBody, [self, st, raw](BodyRead read) {
    Responder r;
    r.st_ = st;
    const std::string prefix = "invalid args for command `" + st->command + "`: ";
    if (read.too_large) return r.reject_text(prefix + body_too_large_text(raw));
    if (!read.error.empty()) return r.reject_text(prefix + "the body could not be read: " + read.error);
    if (raw) {
      InvokeBody body;
      body.raw = true;
      body.bytes = std::move(read.bytes);
      return self->run_ipc_call(st, std::move(body), nullptr);
    }
    // Shared because decoding may happen on another thread and the event commands later need the
    // original text again.
    auto text = std::make_shared<const std::vector<uint8_t>>(std::move(read.bytes));
    auto decode = [text, prefix] {
      std::string_view t(reinterpret_cast<const char*>(text->data()), text->size());
      // An empty body counts as an empty object, so a command without arguments needs no body.
      auto parsed = json::parse(t.empty() ? std::string_view("{}") : t);
      return parsed ? Expected<nlohmann::json, std::string>(std::move(*parsed))
                    : Expected<nlohmann::json, std::string>(unexpected(prefix + parsed.error().to_string()));
    };
    auto run = [self, st, text](Expected<nlohmann::json, std::string> v) {
      if (!v) {
        Responder rr;
        rr.st_ = st;
        return rr.reject_text(v.error());
      }
      InvokeBody body;
      body.json = std::move(*v);
      self->run_ipc_call(st, std::move(body), text);
    };
    // Small bodies are decoded at once; larger ones on the task runner, then back here.
    constexpr size_t kDecodeHere = 64 * 1024;
    // A body of exactly 65536 bytes is still decoded here, and one byte more goes to the task
    // runner. This keeps a long parse from stalling the user interface.
    if (text->size() <= kDecodeHere) return run(decode());
    bool started = spawn_task([self, decode, run] {
      // Held through a shared pointer so that queueing the closure does not copy a large parsed
      // value.
      auto v = std::make_shared<Expected<nlohmann::json, std::string>>(decode());
      // Refused once the loop has ended: the call then ends with the process.
      (void)self->post([run, v] { run(std::move(*v)); });
    });
    // If the runner takes no task, decoding on the main thread is slower for the interface but
    // still gets the call answered.
    if (!started) run(decode());
  });
}

// Runs on the main thread once the body is complete. The text is null for raw bodies and otherwise
// has to stay alive for as long as raw_text is used.
void AppCore::run_ipc_call(const std::shared_ptr<ResponderState>& st, InvokeBody body,
                           std::shared_ptr<const std::vector<uint8_t>> text) {
  Responder r;
  r.st_ = st;
  // The window may have closed while the body was read or decoded. The shared pointer keeps its
  // state alive for the rest of the call.
  auto w = find_window(st->label);
  if (!w) return r.reject_text("Command " + st->command + " ended without an answer: its window is gone");
  std::string_view raw_text;
  if (text) raw_text = std::string_view(reinterpret_cast<const char*>(text->data()), text->size());

  Invocation inv;
  inv.command = st->command;
  inv.responder = r;
  inv.body = std::move(body);
  const std::string& c = st->command;
  // rfind with position 0 tests for a prefix. The built-in prefixes are handled before the
  // application's handler, so it never sees commands that start with them.
  if (c.rfind(kWindowCommandPrefix, 0) == 0 || c.rfind(kEventCommandPrefix, 0) == 0) {
    if (inv.body.raw) return r.reject_text("invalid args for command `" + c + "`: the IPC call used a bytes payload");
    bool win = c.rfind(kWindowCommandPrefix, 0) == 0;
    std::string name = c.substr(win ? kWindowCommandPrefix.size() : kEventCommandPrefix.size());
    if (win) return run_window_command(*this, name, inv.body.json, r);
    return run_event_command(*this, *w, st->main_frame, st->serial, name, inv.body.json, raw_text, r);
  }
  if (commands) {
    AppHandle h(shared_from_this());
    try {
      // True means that the handler took the call and may answer later through a copy of the
      // responder; false leads to the "not found" answer below.
      if (commands(h, inv)) return;
    } catch (...) {
      // If the handler had already answered before it threw, this rejection is ignored.
      return r.reject_text("Command " + c + " ended abnormally");
    }
  }
  if (!r.answered()) r.reject_text("Command " + c + " not found");
}

}  // namespace corv::shell
