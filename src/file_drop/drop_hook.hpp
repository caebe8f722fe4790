#pragma once
// Drags over the main window's web view, reported to the page as "corv:file-drop".
#include "file_drop/drops.hpp"
#include "shell/app.hpp"

namespace corv::file_drop {

DragEvent drag_event_of(const shell::DragDropEvent& e);

// Emits "corv:file-drop" to every listener; a drop registers its paths first. Main
// thread. A failed emit is ignored.
void on_file_drop(const shell::AppHandle& app, SharedDrops& drops, const shell::WebviewEvent& event);

}  // namespace corv::file_drop
