// Message dialogs and file choosers: the GTK service, the scripted double, and the
// any-thread calls of AppHandle.
#include "shell/dialogs.hpp"

#include <chrono>
#include <map>
#include <memory>

#include "shell/core.hpp"

namespace corv::shell {

// ---------------------------------------------------------------- GTK

namespace {

// GTK reads a single "_" in a button label as the mark of a keyboard mnemonic and "__" as a
// literal underscore. Doubling turns "save_as" into "save__as", which is displayed as "save_as".
std::string mnemonic_safe(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Selectable, and wrapped also inside a long word (a path), so no text widens the dialog
// beyond the label's width.
void make_labels_selectable(GtkWidget* w, gpointer) {
  if (!GTK_IS_LABEL(w)) return;
  gtk_label_set_selectable(GTK_LABEL(w), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(w), PANGO_WRAP_WORD_CHAR);
}

// Open message dialogs by their replaces tag. Main thread only.
using OpenDialogs = std::map<std::string, GtkWidget*>;

// Data of one "destroy" handler. It shares ownership of the map, so a dialog that outlives the
// service can still look itself up when it goes away.
struct Forget {
  std::shared_ptr<OpenDialogs> open;
  std::string tag;
};

// Closes the open dialog with this tag, if any, and records w under it until w goes away.
void take_place(const std::shared_ptr<OpenDialogs>& open, const std::string& tag, GtkWidget* w) {
  if (auto it = open->find(tag); it != open->end()) {
    GtkWidget* old = it->second;
    // The entry goes before the response is sent, because the response handler destroys the old
    // dialog within that call. Its "destroy" handler then finds nothing to erase. The delete-event
    // code is neither OK nor Cancel, so the old caller is answered Closed.
    open->erase(it);
    gtk_dialog_response(GTK_DIALOG(old), GTK_RESPONSE_DELETE_EVENT);
  }
  (*open)[tag] = w;
  g_signal_connect_data(
      w, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
        auto* f = static_cast<Forget*>(data);
        // The tag may already belong to a newer dialog, so an entry is erased only when it still
        // points at the widget being destroyed.
        if (auto it = f->open->find(f->tag); it != f->open->end() && it->second == gone)
          f->open->erase(it);
      }),
      new Forget{open, tag}, +[](gpointer data, GClosure*) { delete static_cast<Forget*>(data); },
      GConnectFlags(0));
}

// One heap record per shown chooser, made in show_chooser and freed in on_file_response. It holds
// the chooser's only reference owned by this code.
struct FileCall {
  GtkFileChooserNative* chooser;
  std::function<void(FileAnswer)> done;
};

void on_file_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto* call = static_cast<FileCall*>(data);
  FileAnswer a;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
    // g_file_get_path gives null for a file without a local path, such as one on a remote
    // location; that becomes NotLocal instead of a Chosen answer with an empty path. g_free
    // accepts the null.
    char* p = f ? g_file_get_path(f) : nullptr;
    if (p) {
      a.kind = FileAnswer::Chosen;
      a.path = p;
    } else {
      a.kind = FileAnswer::NotLocal;
    }
    g_free(p);
    if (f) g_object_unref(f);
  } else {
    a.kind = FileAnswer::Cancelled;
  }
  // The callback is moved out before its record is deleted and runs last, when the chooser's
  // reference is already dropped. It can therefore open another dialog without touching state of
  // this one.
  auto done = std::move(call->done);
  g_object_unref(call->chooser);
  delete call;
  if (done) done(a);
}

void add_filter(GtkFileChooser* fc, const std::optional<FileFilter>& f) {
  if (!f) return;
  GtkFileFilter* ff = gtk_file_filter_new();
  gtk_file_filter_set_name(ff, f->name.c_str());
  for (auto& p : f->patterns) gtk_file_filter_add_pattern(ff, p.c_str());
  gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
}

// A native chooser is a plain GObject, not a widget owned by GTK's toplevel list, so the caller
// owns the returned reference and must release it. Null button labels select GTK's defaults.
GtkFileChooserNative* new_chooser(const std::optional<std::string>& title, GtkWindow* parent,
                                  GtkFileChooserAction action) {
  GtkFileChooserNative* n =
      gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
  return n;
}

// The chooser's reference passes to the response handler, which answers once.
void show_chooser(GtkFileChooserNative* n, const std::optional<FileFilter>& filter,
                  std::function<void(FileAnswer)> done) {
  add_filter(GTK_FILE_CHOOSER(n), filter);
  // Showing the chooser returns at once, so the callback has to live on the heap until the
  // response arrives.
  auto* call = new FileCall{n, std::move(done)};
  g_signal_connect(n, "response", G_CALLBACK(on_file_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

class GtkDialogs : public DialogService {
 public:
  void message(const MessageDialog& d, GtkWindow* parent,
               std::function<void(DialogAnswer)> done) override {
    GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    // The text goes through "%s" because GTK treats this argument as a printf format; a title such
    // as "50% done" would otherwise be parsed for conversions.
    GtkWidget* w = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.text.c_str());
    gtk_container_foreach(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w))),
                          make_labels_selectable, nullptr);
    // Answers depend on the response code attached to each button, not on its position or label.
    // OK is also the default response, so Enter picks it even when a cancel button exists.
    if (d.cancel_label)
      gtk_dialog_add_button(GTK_DIALOG(w), mnemonic_safe(*d.cancel_label).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(w), mnemonic_safe(d.ok_label).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    // The signal connection owns this copy of the callback. Its cleanup function below deletes it
    // when the connection goes away, whether or not an answer was given.
    auto* cb = new std::function<void(DialogAnswer)>(std::move(done));
    g_signal_connect_data(
        w, "response",
        G_CALLBACK(+[](GtkDialog* dlg, gint resp, gpointer data) {
          auto* f = static_cast<std::function<void(DialogAnswer)>*>(data);
          DialogAnswer a = resp == GTK_RESPONSE_OK       ? DialogAnswer::Ok
                           : resp == GTK_RESPONSE_CANCEL ? DialogAnswer::Cancel
                                                         : DialogAnswer::Closed;
          // Destroying the dialog drops the connection, and its cleanup answers NoAnswer if it
          // still finds a callback. Moving the callback out and emptying the slot first keeps the
          // answer to exactly one: on OK, the caller gets Ok and the cleanup only deletes. After
          // the destroy call, f must not be used.
          auto fn = std::move(*f);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dlg));
          if (fn) fn(a);
        }),
        cb,
        +[](gpointer data, GClosure*) {
          auto* f = static_cast<std::function<void(DialogAnswer)>*>(data);
          // Destroyed without an answer (its parent went away).
          if (*f) (*f)(DialogAnswer::NoAnswer);
          delete f;
        },
        GConnectFlags(0));
    // An older dialog with this tag is closed and its caller answered before the new one is shown.
    if (d.replaces) take_place(open_, *d.replaces, w);
    gtk_widget_show(w);
  }

  void save_file(const SaveFileDialog& d, GtkWindow* parent,
                 std::function<void(FileAnswer)> done) override {
    GtkFileChooserNative* n = new_chooser(d.title, parent, GTK_FILE_CHOOSER_ACTION_SAVE);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, d.confirm_overwrite);
    if (d.folder) gtk_file_chooser_set_current_folder(fc, d.folder->c_str());
    if (!d.suggested_name.empty()) gtk_file_chooser_set_current_name(fc, d.suggested_name.c_str());
    show_chooser(n, d.filter, std::move(done));
  }

  void open_file(const OpenFileDialog& d, GtkWindow* parent,
                 std::function<void(FileAnswer)> done) override {
    GtkFileChooserNative* n = new_chooser(d.title, parent, GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    // A single selection matches on_file_response, which reads one file only.
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    show_chooser(n, d.filter, std::move(done));
  }

 private:
  std::shared_ptr<OpenDialogs> open_ = std::make_shared<OpenDialogs>();
};

}  // namespace

std::shared_ptr<DialogService> gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

// ---------------------------------------------------------------- scripted double

void ScriptedDialogs::push_message_answer(DialogAnswer a) {
  std::lock_guard lk(mu_);
  message_answers_.push_back(a);
}
void ScriptedDialogs::push_file_answer(FileAnswer a) {
  std::lock_guard lk(mu_);
  file_answers_.push_back(std::move(a));
}
void ScriptedDialogs::hold(bool on) {
  std::lock_guard lk(mu_);
  hold_ = on;
}
std::vector<ScriptedDialogs::Record> ScriptedDialogs::records() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so the caller can inspect it while further requests are being
  // recorded.
  return records_;
}

namespace {

// Answers from the script, else parks the request while held, else gives the default answer.
// Called with the double's lock held; answers run after it is released.
template <class T>
void scripted_answer(std::unique_lock<std::mutex>& lk, std::deque<T>& answers, bool hold,
                     std::deque<std::function<void(T)>>& waiting, std::function<void(T)> done,
                     T otherwise) {
  // Queued answers win over hold. With hold on and only Cancel queued, the first request gets
  // Cancel and the second is parked.
  if (!answers.empty()) {
    T a = std::move(answers.front());
    answers.pop_front();
    // The mutex is not recursive, so it must be free before the callback runs; a callback that
    // opens another scripted dialog would otherwise deadlock.
    lk.unlock();
    if (done) done(std::move(a));
    return;
  }
  if (hold) {
    waiting.push_back(std::move(done));
    return;
  }
  lk.unlock();
  if (done) done(std::move(otherwise));
}

// The oldest parked request gets a; false when none waits.
template <class T>
bool answer_oldest(std::unique_lock<std::mutex> lk, std::deque<std::function<void(T)>>& waiting, T a) {
  // The lock arrives by value, so this function owns it: the early return releases it through the
  // destructor, the other path before the callback. A parked request with an empty callback still
  // counts as answered.
  if (waiting.empty()) return false;
  auto f = std::move(waiting.front());
  waiting.pop_front();
  lk.unlock();
  if (f) f(std::move(a));
  return true;
}

}  // namespace

void ScriptedDialogs::message(const MessageDialog& d, GtkWindow* parent,
                              std::function<void(DialogAnswer)> done) {
  std::unique_lock lk(mu_);
  // Recording and picking the answer happen under one lock, so the order of records matches the
  // order in which queued answers are used up.
  records_.push_back(Record{Record::Message, d, {}, {}, parent != nullptr});
  scripted_answer(lk, message_answers_, hold_, waiting_messages_, std::move(done), DialogAnswer::Ok);
}

// Unscripted and not held, a chooser is cancelled.
void ScriptedDialogs::file_request(Record r, std::function<void(FileAnswer)> done) {
  std::unique_lock lk(mu_);
  records_.push_back(std::move(r));
  scripted_answer(lk, file_answers_, hold_, waiting_files_, std::move(done),
                  FileAnswer{FileAnswer::Cancelled, {}});
}

void ScriptedDialogs::save_file(const SaveFileDialog& d, GtkWindow* parent,
                                std::function<void(FileAnswer)> done) {
  file_request(Record{Record::Save, {}, d, {}, parent != nullptr}, std::move(done));
}

void ScriptedDialogs::open_file(const OpenFileDialog& d, GtkWindow* parent,
                                std::function<void(FileAnswer)> done) {
  file_request(Record{Record::Open, {}, {}, d, parent != nullptr}, std::move(done));
}

bool ScriptedDialogs::answer_next_message(DialogAnswer a) {
  return answer_oldest(std::unique_lock(mu_), waiting_messages_, a);
}

bool ScriptedDialogs::answer_next_file(FileAnswer a) {
  return answer_oldest(std::unique_lock(mu_), waiting_files_, std::move(a));
}

// ---------------------------------------------------------------- AppHandle

// Waits for a oneshot answer, giving up when the event loop has ended.
template <class T>
static std::optional<T> wait_answer(AppCore& core, Receiver<T>& rx) {
  for (;;) {
    // Waiting in slices of 100 ms lets the loop notice that the event loop has ended, even while a
    // sender still exists. An answer that has arrived is returned before either end condition is
    // looked at. Disconnected means the callback was dropped unanswered.
    auto r = rx.recv_timeout(std::chrono::milliseconds(100));
    if (r.ok()) return std::move(r.value);
    if (r.status == RecvStatus::Disconnected || core.loop_ended.load()) return std::nullopt;
  }
}

void AppHandle::message(MessageDialog d, std::function<void(DialogAnswer)> done) const {
  auto c = core_;
  // The task copies done instead of moving it, so the original is still there to report NoAnswer
  // when there is no core or the post is refused. The parent label is resolved inside the task,
  // when the dialog is about to be shown.
  auto ok = c && c->post([c, d = std::move(d), done]() mutable {
    if (!c->dialogs) {
      if (done) done(DialogAnswer::NoAnswer);
      return;
    }
    c->dialogs->message(d, c->parent_of(d.parent), std::move(done));
  });
  if (!ok && done) done(DialogAnswer::NoAnswer);
}

Expected<DialogAnswer, std::string> AppHandle::message_blocking(MessageDialog d) const {
  // This check comes first, so once the loop has ended even the main thread gets NoAnswer, not an
  // error.
  if (!core_ || loop_ended()) return DialogAnswer::NoAnswer;
  // The dialog is shown by a task on the main thread, so waiting there would block the very task
  // being waited for.
  if (on_main_thread()) return unexpected(std::string(kOnMainThread));
  auto [tx, rx] = channel<DialogAnswer>();
  // The sender lives only in the dialog's callback.
  message(std::move(d), [tx = std::move(tx)](DialogAnswer a) { tx.send(a); });
  return wait_answer(*core_, rx).value_or(DialogAnswer::NoAnswer);
}

template <class D>
static void file_dialog(const std::shared_ptr<AppCore>& c, D d, std::function<void(FileAnswer)> done) {
  auto ok = c && c->post([c, d = std::move(d), done]() mutable {
    if (!c->dialogs) {
      if (done) done(FileAnswer{FileAnswer::NoAnswer, {}});
      return;
    }
    // The two requests are unrelated types passed to different service methods, so the branch is
    // chosen at compile time; any D other than SaveFileDialog takes the open path.
    if constexpr (std::is_same_v<D, SaveFileDialog>)
      c->dialogs->save_file(d, c->parent_of(d.parent), std::move(done));
    else
      c->dialogs->open_file(d, c->parent_of(d.parent), std::move(done));
  });
  if (!ok && done) done(FileAnswer{FileAnswer::NoAnswer, {}});
}

void AppHandle::save_file(SaveFileDialog d, std::function<void(FileAnswer)> done) const {
  file_dialog(core_, std::move(d), std::move(done));
}
void AppHandle::open_file(OpenFileDialog d, std::function<void(FileAnswer)> done) const {
  file_dialog(core_, std::move(d), std::move(done));
}

template <class D>
static Expected<FileAnswer, std::string> file_dialog_blocking(const AppHandle& h,
                                                              const std::shared_ptr<AppCore>& c, D d) {
  // Follows the same order as message_blocking: ended loop, then main thread, then post and wait.
  // Cancelling or getting no answer is a normal value with an empty path; the error side is used
  // only for a call on the main thread.
  if (!c || h.loop_ended()) return FileAnswer{FileAnswer::NoAnswer, {}};
  if (h.on_main_thread()) return unexpected(std::string(kOnMainThread));
  auto [tx, rx] = channel<FileAnswer>();
  file_dialog(c, std::move(d), [tx = std::move(tx)](FileAnswer a) { tx.send(std::move(a)); });
  return wait_answer(*c, rx).value_or(FileAnswer{FileAnswer::NoAnswer, {}});
}

Expected<FileAnswer, std::string> AppHandle::save_file_blocking(SaveFileDialog d) const {
  return file_dialog_blocking(*this, core_, std::move(d));
}
Expected<FileAnswer, std::string> AppHandle::open_file_blocking(OpenFileDialog d) const {
  return file_dialog_blocking(*this, core_, std::move(d));
}

}  // namespace corv::shell
