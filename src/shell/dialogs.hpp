#pragma once
// Native message dialogs and file choosers.
//
// The program calls them through AppHandle (any thread): `message` never blocks and calls
// its callback on the GTK main thread; `message_blocking`, `save_file_blocking` and
// `open_file_blocking` wait for the answer and refuse to run on the GTK main thread (it
// would wait for itself). When the event loop ends before an answer, a blocking call
// answers NoAnswer instead of waiting forever.
//
// The dialogs themselves come from a DialogService registered on the builder: the GTK one
// by default, or ScriptedDialogs (a test double that records every request and answers from
// a script, so code with dialogs can be tested without a person).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace corv::shell {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;  // window title and bold primary text
  std::string text;   // secondary text, plain text (never markup)
  MessageKind kind = MessageKind::Info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
  std::optional<std::string> parent;        // label of the parent window
  // A dialog still open with the same tag is closed (answered Closed) and this one takes
  // its place, so repeated messages do not stack.
  std::optional<std::string> replaces;
};

enum class DialogAnswer {
  Ok,        // the first button (ok_label)
  Cancel,    // the second button
  Closed,    // closed without a button
  NoAnswer,  // never shown or answered: the event loop ended or refused the dialog
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // glob patterns such as "*.stl"
};

struct SaveFileDialog {
  std::optional<std::string> title;
  std::optional<std::string> parent;  // window label
  std::string suggested_name;
  std::optional<std::string> folder;  // starting folder
  std::optional<FileFilter> filter;
  bool confirm_overwrite = true;
};

struct OpenFileDialog {
  std::optional<std::string> title;
  std::optional<std::string> parent;  // window label
  std::optional<FileFilter> filter;
};

struct FileAnswer {
  enum Kind {
    Chosen,     // path holds the chosen local path (bytes as the file system has them)
    Cancelled,  // the user cancelled or closed the chooser
    NotLocal,   // the answer was no local file path
    NoAnswer,   // the event loop ended or refused the dialog
  } kind = Cancelled;
  std::string path;
};

// Shows dialogs on the GTK main thread. Every call runs there, must not block and calls
// `done` exactly once, on the main thread. `parent` is the resolved parent window (or null).
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual void message(const MessageDialog& d, GtkWindow* parent,
                       std::function<void(DialogAnswer)> done) = 0;
  virtual void save_file(const SaveFileDialog& d, GtkWindow* parent,
                         std::function<void(FileAnswer)> done) = 0;
  virtual void open_file(const OpenFileDialog& d, GtkWindow* parent,
                         std::function<void(FileAnswer)> done) = 0;
};

std::shared_ptr<DialogService> gtk_dialogs();

// Test double: records requests and answers them from queued answers (Ok / Cancelled
// when the script is empty, unless hold() is on, in which case requests wait until
// answer_next_*()).
class ScriptedDialogs : public DialogService {
 public:
  struct Record {
    enum Kind { Message, Save, Open } kind;
    MessageDialog message;
    SaveFileDialog save;
    OpenFileDialog open;
    bool had_parent = false;  // a parent window was resolved
  };
  void push_message_answer(DialogAnswer a);
  void push_file_answer(FileAnswer a);
  void hold(bool on);
  std::vector<Record> records() const;

  void message(const MessageDialog& d, GtkWindow* parent,
               std::function<void(DialogAnswer)> done) override;
  void save_file(const SaveFileDialog& d, GtkWindow* parent,
                 std::function<void(FileAnswer)> done) override;
  void open_file(const OpenFileDialog& d, GtkWindow* parent,
                 std::function<void(FileAnswer)> done) override;
  // With hold() on: answers the oldest waiting request; false when none waits.
  // Must be called on the GTK main thread (AppHandle::run_on_main).
  bool answer_next_message(DialogAnswer a);
  bool answer_next_file(FileAnswer a);

 private:
  void file_request(Record r, std::function<void(FileAnswer)> done);

  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::deque<DialogAnswer> message_answers_;
  std::deque<FileAnswer> file_answers_;
  bool hold_ = false;
  std::deque<std::function<void(DialogAnswer)>> waiting_messages_;
  std::deque<std::function<void(FileAnswer)>> waiting_files_;
};

}  // namespace corv::shell
