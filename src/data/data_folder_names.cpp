/*
 * Turns a DataSource into the short word the log prints; a value outside the enumeration reads as
 * "home".
 */
#include "data/data_folder.hpp"

namespace corv {

const char* data_source_name(DataSource s) {
  switch (s) {
    case DataSource::Flag: return "flag";
    case DataSource::Env: return "env";
    case DataSource::Installed: return "installed";
    case DataSource::Portable: return "portable";
    case DataSource::Home: return "home";
  }
  return "home";
}

}  // namespace corv
