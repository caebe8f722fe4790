/*
 * Connects the command dispatch to the slicer functions. Each body passes its arguments on, names
 * the main window where a parent is needed, and hands back text or JSON.
 */
#include "app/slicer/bodies.hpp"

#include "app/slicer/choice.hpp"
#include "app/slicer/launch.hpp"

namespace corv::app::slicer {

namespace {

// The page's commands come from the main window, which parents the chooser and questions.
constexpr const char* kCaller = "main";

// Success stays plain text, while an error is turned into JSON.
CommandTextAnswer text_answer(Expected<std::string, CommandError> r) {
  if (!r) return unexpected(r.error().to_json());
  return std::move(*r);
}

}  // namespace

void add_slicer_bodies(CommandBodies& bodies, std::shared_ptr<std::atomic<bool>> notices_ready) {
  bodies.get_slicer = [](shell::AppHandle& app, const std::string& printer) {
    return text_answer(get_slicer(app, printer));
  };
  bodies.choose_slicer = [](shell::AppHandle& app, const std::string& printer,
                            const std::optional<std::string>& target) {
    return text_answer(choose_slicer(app, printer, target, kCaller));
  };
  // The captured shared pointer keeps the flag alive for as long as the stored body exists.
  bodies.open_in_slicer = [notices_ready](shell::AppHandle& app, const std::string& printer,
                                          const json::Value& request) -> CommandAnswer {
    return open_in_slicer(app, printer, request, notices_ready);
  };
}

}  // namespace corv::app::slicer
