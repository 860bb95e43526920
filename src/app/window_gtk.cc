// The only translation unit that includes GTK and WebKit. Everything here runs on the GTK main
// thread except the bodies of bound-method calls (on the call pool) and the waits of dialog
// requests that come from those calls.
#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/assets.h"
#include "app/call_pool.h"
#include "app/serve_routes.h"
#include "app/window_shell.h"

namespace tw::app {
namespace {

// The custom URI scheme the front end is loaded from. kHome is the start page, and its prefix is
// the test ServeAsset, DecidePolicy and OnMessage use to tell the program's own page from anything
// else.
constexpr char kScheme[] = "brelmont";
constexpr char kHome[] = "brelmont://app/";

// The page's convenience wrapper around the message handler (see window_shell.h).
std::string BindingScript(const std::string& handler) {
  // Injected into the top frame at document start, so the wrapper exists before any page script
  // runs. The handler name is placed between double quotes as a string literal. call resolves to
  // answer.result and throws whenever the answer has an own "error" property, whatever its value.
  // The frozen, non-configurable, non-writable property keeps page code from replacing
  // window.tarnwick.
  return R"((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[)" +
         std::string("\"") + handler + "\"" + R"(];
  if (!handler) return;
  const call = (method, ...args) => handler.postMessage({method, args}).then((answer) => {
    if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) {
      throw new Error(answer.error);
    }
    return answer ? answer.result : undefined;
  });
  Object.defineProperty(window, "tarnwick", {
    value: Object.freeze({shell: "window", call}),
    enumerable: false, configurable: false, writable: false,
  });
})();)";
}

// The smoke test's page script: calls through the page's own binding, shows the answers and
// returns them as text.
std::string SmokeScript(const std::string& handler) {
  // Run as the body of an async function, which is why it can use top-level await and return. One
  // message is posted as a JSON string to reach the string branch of OnMessage. The two nested
  // requestAnimationFrame waits let the box be painted before the snapshot is taken. Splitting the
  // answer on "; " puts each part on its own line.
  return R"(
const h = window.webkit.messageHandlers[)" +
         std::string("\"") + handler + "\"" + R"(];
const created = await h.postMessage({method: "CreateSession",
                                     args: [{kind: "loopback", name: "window smoke"}]});
if (!created || typeof created.result !== "string") return "CreateSession: " + JSON.stringify(created);
const id = created.result;
const connected = await h.postMessage({method: "Connect", args: [id]});
const sent = await h.postMessage({method: "Send", args: [id, {text: "hello window"}]});
const snap = await h.postMessage(JSON.stringify({method: "Snapshot", args: []}));
const unknown = await h.postMessage({method: "NoSuchMethod", args: []});
const viaWrapper = await window.tarnwick.call("ConnectionStorageError");
// Native dialogs, asked for by calls on pool threads and shown on the main thread.
const saved = await h.postMessage({method: "SaveLog", args: [id]});
const exported = await h.postMessage({method: "ExportSequence", args: [[
    {text: "AT+TEMP?", format: "text", encoding: "ascii", lineEnding: "crlf", delayMS: 5}]]});
const imported = await h.postMessage({method: "ImportSequence", args: []});
const s = snap.result.sessions.find((x) => x.id === id);
const answer = id + " " + s.state + ", " + s.records.length + " records, last " +
    JSON.stringify(s.records.length ? s.records[s.records.length - 1].text : null) +
    "; connect " + JSON.stringify(connected) + "; send " + JSON.stringify(sent) +
    "; unknown " + JSON.stringify(unknown) + "; storage " + JSON.stringify(viaWrapper) +
    "; saved " + JSON.stringify(saved) + "; exported " + JSON.stringify(exported) +
    "; imported " + JSON.stringify(imported) +
    "; page " + document.title + ", " + document.scripts.length + " scripts, " +
    document.styleSheets.length + " style sheets, body " + document.body.innerText.length +
    " characters";
const box = document.createElement("pre");
box.id = "window-smoke";
box.textContent = "Bound call answered:\n" + answer.split("; ").join("\n");
box.style.cssText = "position:fixed;left:24px;bottom:24px;z-index:99999;margin:0;" +
    "padding:16px 20px;background:#23262b;color:#e8e8e8;font:16px/1.5 monospace;" +
    "border:1px solid #3d7eff;border-radius:8px;white-space:pre-wrap;max-width:80%;";
document.body.appendChild(box);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return answer;
)";
}

// Declared ahead because GtkDialogs keeps a reference to Window while Window holds a GtkDialogs.
struct Window;

// Native dialogs for calls that arrive on pool threads: each request is handed to the main
// thread and the calling thread waits for the user's answer.
class GtkDialogs : public Dialogs {
 public:
  // w_ gives the parent window for each dialog and the smoke directory for automatic answers.
  explicit GtkDialogs(Window& w) : w_(w) {}
  Result<std::string> OpenFile(const std::string& title,
                               const std::vector<FileFilter>& filters) override {
    // An open dialog has no default name, so the name passed on is empty.
    return Ask(false, title, "", filters);
  }
  Result<std::string> SaveFile(const std::string& title, const std::string& default_name,
                               const std::vector<FileFilter>& filters) override {
    return Ask(true, title, default_name, filters);
  }

  // Main thread: no new dialogs; open ones are answered as cancelled.
  void Close();

 private:
  // Heap-allocated and freed by whichever step settles it: Ask when already closed, Show when
  // closed by the time it runs, otherwise OnResponse. Each of those paths sets the promise exactly
  // once before deleting.
  struct Request {
    GtkDialogs* self;
    bool save;
    std::string title, name;
    std::vector<FileFilter> filters;
    std::promise<Result<std::string>> answer;
    std::string auto_path;  // smoke test: the path the dialog answers by itself
  };
  static gboolean AutoAnswer(gpointer data);
  // Payload of the smoke test's timer, freed by AutoAnswer. Its dialog and req may already be gone
  // by then, so they are only used after the open_ check.
  struct Pending {
    GtkDialogs* self;
    GtkWidget* dialog;
    Request* req;
  };
  Result<std::string> Ask(bool save, const std::string& title, const std::string& name,
                          const std::vector<FileFilter>& filters);
  static gboolean Show(gpointer data);
  static void OnResponse(GtkDialog* dialog, gint response, gpointer data);

  Window& w_;
  // mu_ is needed because Ask runs on pool threads while Close runs on the main thread.
  std::mutex mu_;
  bool closed_ = false;        // guarded by mu_
  // Dialogs shown and not yet answered. Close cancels what is in it, and AutoAnswer checks it to
  // see whether a dialog is still live.
  std::set<GtkWidget*> open_;  // main thread only
};

// Lives on RunWindow's stack. Its address goes to signal handlers, idle sources and pool
// callbacks, so all of them must have run before RunWindow returns. Members are built in
// declaration order, and dialogs takes *this.
struct Window {
  Window(Dispatcher& d, const WindowOptions& o) : options(o), pool(d), dialogs(*this) {}

  // A reference to the caller's options, so they must outlive RunWindow.
  const WindowOptions& options;
  CallPool pool;
  GtkDialogs dialogs;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set on the main thread when the window starts closing; read by pool threads.
  std::atomic<bool> closing{false};
  // load-changed fires for every finished load; this flag makes the smoke script start only once.
  bool smoke_started = false;
  // Stays 0 unless a smoke step fails, in which case it is set to 1.
  int exit_smoke = 0;
};

// ---- dialogs ---------------------------------------------------------------------------------

Result<std::string> GtkDialogs::Ask(bool save, const std::string& title, const std::string& name,
                                    const std::vector<FileFilter>& filters) {
  // The filters and strings are copied into the request, so it does not depend on the caller's
  // arguments once it is queued.
  auto* req = new Request{this, save, title, name, filters, {}};
  // The future is taken before queuing, because once the idle source exists the main thread may
  // settle and delete req.
  std::future<Result<std::string>> answer = req->answer.get_future();
  {
    // The closed_ check and the queuing happen under one lock. A Close that comes first refuses
    // the request here; a Close that comes after is seen by Show.
    std::lock_guard lock(mu_);
    if (closed_) {
      delete req;
      return Error("the window is closing");
    }
    // Always queued, even from the main thread, so the dialog never runs inside the caller.
    g_idle_add_full(G_PRIORITY_DEFAULT, Show, req, nullptr);
  }
  // Blocks the calling thread until the main thread answers. The answer is a path, an empty string
  // when the dialog was cancelled, or an error when the window is closing.
  return answer.get();
}

// Runs on the main thread as an idle callback.
gboolean GtkDialogs::Show(gpointer data) {
  auto* req = static_cast<Request*>(data);
  GtkDialogs* self = req->self;
  {
    std::lock_guard lock(self->mu_);
    // A request queued before Close but run after it is answered as closing, without showing a
    // dialog.
    if (self->closed_) {
      req->answer.set_value(Error("the window is closing"));
      delete req;
      return G_SOURCE_REMOVE;
    }
  }
  GtkFileChooserAction action =
      req->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
  // The dialog is made transient for the program window.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      req->title.c_str(), GTK_WINDOW(self->w_.window), action, "_Cancel", GTK_RESPONSE_CANCEL,
      req->save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Hidden files are not shown and no new folders can be made. Local-only means
  // gtk_file_chooser_get_filename yields a local path.
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (req->save) {
    // Saving over an existing file asks for confirmation first.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, req->name.c_str());
  }
  // Each filter's pattern is a ';'-separated list. For example, "*.json;*.txt" becomes "*.json"
  // and "*.txt". Empty pieces are skipped, as in "a;;b", and an empty pattern adds nothing. The
  // test start <= size lets the piece after the last ';' be read, then ends the loop at size + 1.
  for (const FileFilter& f : req->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    size_t start = 0;
    while (start <= f.pattern.size()) {
      size_t end = f.pattern.find(';', start);
      if (end == std::string::npos) end = f.pattern.size();
      std::string one = f.pattern.substr(start, end - start);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Modal, so the program window takes no input while the dialog is open.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // From here the response handler owns req.
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), req);
  // Recorded before the dialog is shown, so Close can cancel it from now on.
  self->open_.insert(dialog);
  gtk_widget_show(dialog);
  // The smoke test has nobody to click: the dialog, shown like any other, accepts a file in
  // the test's directory after a moment.
  if (const std::string& dir = self->w_.options.smoke_dir; !dir.empty()) {
    // A save accepts the default name in the smoke directory. An open accepts instructions.json
    // there.
    req->auto_path = dir + "/" + (req->save ? req->name : std::string("instructions.json"));
    // After 300 ms the timer answers the dialog with a Pending that AutoAnswer frees.
    g_timeout_add(300, AutoAnswer, new Pending{self, dialog, req});
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkDialogs::AutoAnswer(gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  // Unless it was answered meanwhile (the window closing cancels open dialogs). The answer
  // goes straight to our handler: an open dialog with nothing selected would refuse it.
  if (p->self->open_.count(p->dialog))
    OnResponse(GTK_DIALOG(p->dialog), GTK_RESPONSE_ACCEPT, p->req);
  return G_SOURCE_REMOVE;
}

// Called for the dialog's own response (a button, or the cancel sent by Close) and directly by
// AutoAnswer. Any response other than accept leaves path empty, which reaches the caller as a
// successful empty string and means cancelled.
void GtkDialogs::OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<Request*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT && !req->auto_path.empty()) {
    path = req->auto_path;
  } else if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  // The dialog leaves open_ before it is destroyed, so neither Close nor AutoAnswer reaches it
  // afterwards.
  req->self->open_.erase(GTK_WIDGET(dialog));
  req->answer.set_value(path);
  delete req;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs on the main thread. After closed_ is set, no new dialog is shown, and the ones still open
// get a cancel response.
void GtkDialogs::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Iterates over a copy, because gtk_dialog_response runs OnResponse at once, and OnResponse
  // erases from open_.
  std::set<GtkWidget*> open = open_;
  for (GtkWidget* d : open) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}

// ---- front-end files -------------------------------------------------------------------------

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  // Only the program's own origin; there is no file system behind it.
  if (uri && g_str_has_prefix(uri, kHome) && path) asset = FindAsset(path);
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  // The response's MIME type takes no parameters; the charset travels in the header.
  std::string type(asset->content_type);
  // Keeps what comes before any ';'. "text/html; charset=utf-8" gives "text/html", while a type
  // with no ';' is kept whole because find returns npos.
  std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Keeps the view on the program's own page: links elsewhere and new windows are ignored.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  // Response decisions get the default handling by returning FALSE.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Navigation and new-window decisions both carry a navigation action. Since only
  // NAVIGATION_ACTION to a URI under kHome is used, every new-window request is ignored.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kHome))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- bound-method calls ----------------------------------------------------------------------

struct PendingReply {
  // Carries a reply and its JS context, each holding its own reference, from any thread to the
  // main thread.
  Window* w;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string json;
};

// Runs on the main thread. It turns the JSON text into a value in the page's context, or answers
// with an error message if that fails. The two references are released whether or not the window
// is closing.
gboolean DeliverReply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  // After the window has started closing the page is going away: the answer goes nowhere.
  if (!p->w->closing.load()) {
    JSCValue* value = jsc_value_new_from_json(p->context, p->json.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(p->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(p->reply, "answer is not JSON");
    }
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

// Called both from the main thread and from pool threads. It takes its own references, so the
// caller may drop its references right after, as the pool callback does.
void Answer(Window* w, WebKitScriptMessageReply* reply, JSCContext* context, std::string json) {
  auto* p = new PendingReply{w, webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(context)), std::move(json)};
  g_idle_add_full(G_PRIORITY_DEFAULT, DeliverReply, p, nullptr);
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The binding belongs to the program's own page only.
  const char* page = webkit_web_view_get_uri(w->view);
  // Any page outside kHome, or no page at all, gets an error answer, and nothing is passed to the
  // pool.
  if (page == nullptr || !g_str_has_prefix(page, kHome)) {
    Answer(w, reply, context, ErrorJson("calls are accepted only from the program's own page"));
    return TRUE;
  }
  std::string body;
  // A string message is taken as the JSON body itself, and any other value is turned into JSON
  // text. So {method, args} and JSON.stringify({method, args}) reach ParseCallBody as the same
  // text.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    body = text ? text : "";
    g_free(text);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    body = json ? json : "";
    g_free(json);
  }
  Result<ParsedCall> call = ParseCallBody(body);
  if (!call.ok()) {
    // The message of a failed parse is already the whole JSON answer.
    Answer(w, reply, context, call.message());  // already the whole answer
    return TRUE;
  }
  // Extra references keep the reply and context alive until the pool's completion callback. That
  // callback drops them after Answer has taken its own.
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(context));
  // OnMessage returns at once. The page's promise stays pending until DeliverReply runs on the
  // main thread.
  w->pool.Submit(std::move(call->method), std::move(call->args), [w, held, ctx](CallResult result) {
    Answer(w, held, ctx, CallAnswerJson(result));
    webkit_script_message_reply_unref(held);
    g_object_unref(ctx);
  });
  return TRUE;
}

// ---- menus -----------------------------------------------------------------------------------

void AddItem(GtkWidget* menu, GtkAccelGroup* accel, const char* label, guint key,
             GdkModifierType mods, GCallback callback, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  // A key of 0 means the item has no keyboard shortcut.
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  g_signal_connect(item, "activate", callback, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

GtkWidget* AddMenu(GtkWidget* bar, const char* label) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// The command is a non-type template argument, so each command needs its own array with linkage.
// That is why kUndo and the others below are defined as arrays.
template <const char* Command>
void Edit(GtkMenuItem*, gpointer data) {
  webkit_web_view_execute_editing_command(static_cast<Window*>(data)->view, Command);
}
constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

// Goes through gtk_window_close, so quitting takes the same delete-event path as closing the
// window from its title bar.
void Quit(GtkMenuItem*, gpointer data) {
  gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window));
}

GtkWidget* BuildMenu(Window& w, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  // One menu is added for each entry, in the order given. kAppMenu gives a menu titled with the
  // window title; any other role gives the Edit menu.
  for (MenuRole role : w.options.menu) {
    if (role == MenuRole::kAppMenu) {
      GtkWidget* m = AddMenu(bar, w.options.title.c_str());
      AddItem(m, accel, "_Quit", GDK_KEY_q, GDK_CONTROL_MASK, G_CALLBACK(Quit), &w);
    } else {
      GtkWidget* m = AddMenu(bar, "_Edit");
      AddItem(m, accel, "_Undo", GDK_KEY_z, GDK_CONTROL_MASK, G_CALLBACK(Edit<kUndo>), &w);
      // Redo is Ctrl+Shift+Z, the same key as Undo with Shift added.
      AddItem(m, accel, "_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
              G_CALLBACK(Edit<kRedo>), &w);
      gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
      AddItem(m, accel, "Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, G_CALLBACK(Edit<kCut>), &w);
      AddItem(m, accel, "_Copy", GDK_KEY_c, GDK_CONTROL_MASK, G_CALLBACK(Edit<kCopy>), &w);
      AddItem(m, accel, "_Paste", GDK_KEY_v, GDK_CONTROL_MASK, G_CALLBACK(Edit<kPaste>), &w);
      AddItem(m, accel, "Select _All", GDK_KEY_a, GDK_CONTROL_MASK, G_CALLBACK(Edit<kSelectAll>),
              &w);
    }
  }
  return bar;
}

// ---- the smoke test hook ---------------------------------------------------------------------

void Snapshotted(GObject* object, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (surface == nullptr) {
    std::cout << "window smoke: snapshot failed: " << (error ? error->message : "?") << std::endl;
    if (error) g_error_free(error);
    w->exit_smoke = 1;
  } else {
    std::string path = w->options.smoke_dir + "/window.png";
    cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
    std::cout << "window smoke: screenshot "
              << (st == CAIRO_STATUS_SUCCESS ? path : cairo_status_to_string(st)) << std::endl;
    if (st != CAIRO_STATUS_SUCCESS) w->exit_smoke = 1;
    cairo_surface_destroy(surface);
  }
  gtk_window_close(GTK_WINDOW(w->window));
}

// Prints the script's answer, or its error, and then takes the snapshot even if the script failed.
void SmokeAnswered(GObject* object, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  if (value == nullptr) {
    std::cout << "window smoke: script failed: " << (error ? error->message : "?") << std::endl;
    if (error) g_error_free(error);
    w->exit_smoke = 1;
  } else {
    gchar* text = jsc_value_to_string(value);
    std::cout << "window smoke: " << (text ? text : "") << std::endl;
    g_free(text);
    g_object_unref(value);
  }
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, Snapshotted, w);
}

void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only on a finished load, only in smoke mode, and only the first time.
  if (event != WEBKIT_LOAD_FINISHED || w->options.smoke_dir.empty() || w->smoke_started) return;
  w->smoke_started = true;
  std::string script = SmokeScript(w->options.handler);
  // A length of -1 means the script is nul-terminated. No arguments, script world or cancellable
  // are passed.
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, SmokeAnswered, w);
}

// ---- the window ------------------------------------------------------------------------------

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE keeps GTK from destroying the window. The exchange makes repeated closes (menu,
  // signals, snapshot) act only once. Dialogs are closed before the loop is told to quit.
  auto* w = static_cast<Window*>(data);
  // The window stays on screen until shut-down is done; the loop ends here.
  if (!w->closing.exchange(true)) {
    w->dialogs.Close();
    g_main_loop_quit(w->loop);
  }
  return TRUE;
}

// A GLib Unix signal source, so this runs on the main context and not in a signal handler. The
// source stays in place, and further signals fold into the closing flag.
gboolean OnSignal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_window_close(GTK_WINDOW(w->window));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool WindowAvailable() { return gtk_init_check(nullptr, nullptr); }

Status RunWindow(Dispatcher& dispatcher, const WindowOptions& options,
                 const std::function<void(Dialogs*)>& startup,
                 const std::function<void()>& shutdown) {
  // Returns an error, and opens no window, when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  Window w(dispatcher, options);
  w.loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is registered as secure and CORS-enabled before the view is made, so the page loads
  // as a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, ServeAsset, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, options.handler.c_str(), nullptr);
  // The handler name forms the signal's detail, so only messages for that handler reach OnMessage.
  std::string signal = "script-message-with-reply-received::" + options.handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnMessage), &w);
  std::string binding = BindingScript(options.handler);
  WebKitUserScript* script =
      webkit_user_script_new(binding.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so this one can be dropped.
  g_object_unref(content);  // the view holds it
  // In smoke mode, page console output goes to stdout next to the test's own lines.
  if (!options.smoke_dir.empty())
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(w.view), TRUE);
  // Each channel runs from 0 to 255 and is scaled to 0–1, so 255 becomes 1.0 and 128 about 0.502.
  GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0,
                     options.alpha / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(LoadChanged), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  // The longest rule, with three-digit channels and alpha 1.000, is 62 characters, which fits in
  // 96.
  char rule[96];
  std::snprintf(rule, sizeof rule, "window.tarnwick { background-color: rgba(%d,%d,%d,%.3f); }",
                options.red, options.green, options.blue, options.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(w.window);
  // The tarnwick class is what makes the rule above apply to this window only.
  gtk_style_context_add_class(style, "tarnwick");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(OnDelete), &w);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The menu bar is added only when options.menu has entries.
  if (!options.menu.empty()) gtk_box_pack_start(GTK_BOX(box), BuildMenu(w, accel), FALSE, FALSE, 0);
  // Once added, the window holds the accelerator group, so this reference can be dropped.
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);

  guint sigint = g_unix_signal_add(SIGINT, OnSignal, &w);
  guint sigterm = g_unix_signal_add(SIGTERM, OnSignal, &w);

  // startup gets the dialogs before the page loads, so any call from the page finds them ready.
  if (startup) startup(&w.dialogs);
  webkit_web_view_load_uri(w.view, kHome);
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  // Runs until OnDelete quits the loop.
  g_main_loop_run(w.loop);

  // Closing: the app shuts down (which also releases calls waiting on a device), then the
  // calls still running finish. Meanwhile the main context keeps turning so that dialog
  // requests are refused and answers are dropped instead of waiting for a loop that ended.
  g_source_remove(sigint);
  // The signal sources are removed first, so a late signal cannot close a window that is being
  // torn down.
  g_source_remove(sigterm);
  if (shutdown) shutdown();
  // pool.Shutdown waits on another thread because running calls still need the main context to
  // refuse dialogs and queue answers. The main thread keeps iterating, and the wakeup ends the
  // blocking iteration once drained is set.
  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    w.pool.Shutdown();
    drained.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!drained.load()) g_main_context_iteration(nullptr, TRUE);
  waiter.join();
  // Runs the DeliverReply sources the last calls queued, so their references are released before w
  // goes away.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Events raised while the window is destroyed are dispatched before the loop is freed.
  gtk_widget_destroy(w.window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(w.loop);
  // In smoke mode, a failed step turns the run into an error.
  if (!options.smoke_dir.empty() && w.exit_smoke != 0) return Error("window smoke test failed");
  return {};
}

}  // namespace tw::app
