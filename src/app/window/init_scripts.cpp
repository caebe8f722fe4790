/*
 * Builds the JavaScript text for the main window's pages: a constant click handler, and a
 * statement that embeds the build's commit and the theme preference.
 */
#include "app/window/init_scripts.hpp"

#include "common/json.hpp"

namespace corv::app {

std::string_view link_script() {
  // The listener runs in the capture phase, so a handler on the link itself cannot hide the click
  // by stopping its propagation.
  static constexpr std::string_view kScript = R"JS((function () {
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var node = event.target;
    if (!(node instanceof Element)) return;
    var link = node.closest("a[href]");
    if (!link || link.hasAttribute("download")) return;
    var url;
    try {
      url = new URL(link.getAttribute("href"), window.location.href);
    } catch (e) {
      return;
    }
    // Opaque origins ("null") equal no origin, not even each other.
    if (url.origin !== "null" && url.origin === window.location.origin) return;
    event.preventDefault();
    window.location.href = url.href;
  }, true);
})();
)JS";
  return kScript;
}

std::string desktop_info_script(const std::optional<std::string>& commit,
                                ThemePreference preference) {
  // Dumping as JSON quotes and escapes the commit, and the replace handler substitutes invalid
  // UTF-8 where the default would throw.
  std::string commit_json =
      commit ? json::Value(*commit).dump(-1, ' ', false, json::Value::error_handler_t::replace)
             : std::string("null");
  return std::string("window.__CORV_DESKTOP__ = Object.freeze({ platform: \"linux\", commit: ") +
         commit_json + ", theme: \"" + theme_preference_name(preference) + "\" });";
}

}  // namespace corv::app
