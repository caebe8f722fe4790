// What an export request becomes: a small cube as STL or 3MF, or the request itself as JSON.
#include <array>
#include <cstdint>
#include <cstdio>

#include "demo.hpp"

namespace demo {
namespace {

// Turns an export request into bytes, with the format field choosing the path. JSON returns the
// request itself, while STL and 3MF both describe one fixed cube from the same corner and face
// tables. For 3MF the model text is packed with two small descriptor files into a zip built here
// in memory. Nothing depends on the clock or on earlier calls, so equal requests give equal bytes.
const float kCube[8][3] = {{0, 0, 0}, {20, 0, 0}, {20, 20, 0}, {0, 20, 0},
                           {0, 0, 20}, {20, 0, 20}, {20, 20, 20}, {0, 20, 20}};
// Each row holds three indexes into kCube, two triangles for each of the six sides. The corners
// run counter-clockwise seen from outside, so 0, 2, 1 on the bottom faces down. Swapping two of
// them would turn that triangle inside out.
const int kFaces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                           {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};

std::string cube_stl(const std::string& name) {
  std::string out = "solid " + name + "\n";
  char line[160];
  for (const auto& f : kFaces) {
    // The zero normal says nothing about direction, which leaves it to the order of the vertices.
    out += "  facet normal 0 0 0\n    outer loop\n";
    for (int v : f) {
      std::snprintf(line, sizeof line, "      vertex %g %g %g\n", kCube[v][0], kCube[v][1], kCube[v][2]);
      out += line;
    }
    out += "    endloop\n  endfacet\n";
  }
  return out + "endsolid " + name + "\n";
}

std::string cube_model() {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
      " <resources>\n  <object id=\"1\" type=\"model\">\n   <mesh>\n    <vertices>\n";
  char line[160];
  // The triangles refer to vertices by position, counted from 0, so these must be written in the
  // order of kCube.
  for (const auto& v : kCube) {
    std::snprintf(line, sizeof line, "     <vertex x=\"%g\" y=\"%g\" z=\"%g\"/>\n", v[0], v[1], v[2]);
    out += line;
  }
  out += "    </vertices>\n    <triangles>\n";
  for (const auto& f : kFaces) {
    std::snprintf(line, sizeof line, "     <triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n", f[0], f[1], f[2]);
    out += line;
  }
  // The build item must name the id given to the object above, or the model would place nothing.
  out += "    </triangles>\n   </mesh>\n  </object>\n </resources>\n"
         " <build>\n  <item objectid=\"1\"/>\n </build>\n</model>\n";
  return out;
}

// The CRC-32 that zip uses, lowest bit first. Empty input gives 0, as the starting value and the
// final inversion cancel out.
uint32_t crc32(std::string_view data) {
  // Built on the first call and then shared. Each entry holds the effect of eight single-bit
  // steps, so the loop below needs one lookup per byte.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the low byte first, as zip requires, and drops everything above 16 bits. Through put32,
// 0x04034b50 becomes the bytes 50 4b 03 04.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A zip archive of stored (uncompressed) entries with a fixed date: deterministic bytes.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The central directory is gathered apart, because it has to follow all the entries while each
  // of its records needs an offset known only as they are written.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the header is added, so it points at the entry's own local header. The first is
    // 0; the second is 30 plus the length of the first name and its data.
    uint32_t offset = static_cast<uint32_t>(out.size()), crc = crc32(data);
    // Both headers share most fields in the same order, and the flag adds those that only the
    // central record has. Any field added or moved shifts everything after it.
    auto header = [&](std::string& s, bool central_entry) {
      put32(s, central_entry ? 0x02014b50 : 0x04034b50);
      if (central_entry) put16(s, 20);  // made by
      put16(s, 20);                     // needed to extract
      put16(s, 0);                      // flags
      put16(s, 0);                      // stored
      put16(s, 0);                      // time
      // The day is in the low five bits and the month above them: 1 * 32 + 1 = 33, with the year
      // counted from 1980.
      put16(s, 0x21);                   // 1980-01-01
      put32(s, crc);
      // Packed and unpacked sizes are equal because the data is stored as it is.
      put32(s, static_cast<uint32_t>(data.size()));
      put32(s, static_cast<uint32_t>(data.size()));
      put16(s, static_cast<uint32_t>(name.size()));
      put16(s, 0);  // extra
      if (central_entry) {
        put16(s, 0);  // comment
        put16(s, 0);  // disk
        put16(s, 0);  // internal attributes
        put32(s, 0);  // external attributes
        put32(s, offset);
      }
      s += name;
    };
    header(out, false);
    out += data;
    header(central, true);
  }
  // Must be read before the directory is appended, since the end record points at its start.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in total; they are the same in a single-part archive.
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string cube_3mf() {
  // The model's path must match the Target in _rels/.rels, which is how a reader finds it.
  return stored_zip({
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
       " <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
       " <Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
       "</Types>\n"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
       " <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
       "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
       "</Relationships>\n"},
      {"3D/3dmodel.model", cube_model()},
  });
}

}  // namespace

// Writes to message only when it returns nothing, so the caller must pass a valid pointer and read
// it only then.
std::optional<Rendered> render_export(const nlohmann::json& request, std::string* message) {
  if (!request.is_object()) {
    *message = "The export request must be a JSON object.";
    return std::nullopt;
  }
  std::string format = "json";
  // A missing format means json, but one that is present and not a text is refused. The check also
  // matters because indexing a const object with a missing key is not allowed.
  if (request.contains("format")) {
    if (!request["format"].is_string()) {
      *message = "The export format must be a text.";
      return std::nullopt;
    }
    format = request["format"].get<std::string>();
  }
  // The request is written out again from its parsed form, so its spacing and key order may differ
  // from what was sent.
  if (format == "json") return Rendered{request.dump(2) + "\n", "json", false};
  if (format == "stl") return Rendered{cube_stl("corvane"), "stl", false};
  if (format == "3mf") return Rendered{cube_3mf(), "3mf", true};
  *message = "Unknown export format " + nlohmann::json(format).dump() + ". Use json, stl or 3mf.";
  return std::nullopt;
}

}  // namespace demo
