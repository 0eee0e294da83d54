// Reference data for the statistical tests: the data sets kept beside the
// project in ../shared/data/, never copied into it. They are R's .rds files
// (gzip-compressed XDR serialization); this reads the part the tests use, a
// list of named numeric vectors, without R.
#ifndef TESSEL_TESTS_REFERENCE_DATA_H
#define TESSEL_TESTS_REFERENCE_DATA_H

#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessel_test {

// The reference data folder, ../shared/data/ from the project's root; CMake
// defines it from the source directory.
inline std::string reference_data_dir() {
#ifdef TESSEL_REFERENCE_DATA
  return TESSEL_REFERENCE_DATA;
#else
  return "";
#endif
}

// The path of a reference file, or "" when this machine does not have it
// (the tests that need it then skip).
inline std::string reference_file(const std::string& relative) {
  const std::string dir = reference_data_dir();
  if (dir.empty()) return "";
  const std::string path = dir + "/" + relative;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  return path;
}

using RdsColumns = std::map<std::string, std::vector<double>>;

namespace rds_detail {

enum : int {
  kSym = 1,
  kPairlist = 2,
  kChar = 9,
  kLogical = 10,
  kInteger = 13,
  kReal = 14,
  kString = 16,
  kList = 19,
  kNil = 254,
  kRef = 255
};

// One item of the stream; only vectors keep their values.
struct Item {
  int type = kNil;
  std::string text;                  // a CHARSXP or a symbol's name
  std::vector<double> numbers;       // logical, integer or double vectors
  std::vector<std::string> strings;  // character vectors
  std::vector<Item> elements;        // lists
  std::vector<std::string> names;    // the names attribute
};

class Reader {
 public:
  explicit Reader(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path);
  }
  ~Reader() { gzclose(file_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Item read() {
    char magic[2];
    bytes(magic, 2);
    if (magic[0] != 'X' || magic[1] != '\n') {
      throw std::runtime_error("not an XDR serialization");
    }
    const int version = integer();
    if (version != 2 && version != 3) {
      throw std::runtime_error("unknown serialization version");
    }
    integer();  // writer's R version
    integer();  // oldest reader's R version
    if (version == 3) {
      std::string encoding;
      string(length(), &encoding);
    }
    return item();
  }

 private:
  void bytes(void* out, unsigned n) {
    if (gzread(file_, out, n) != static_cast<int>(n)) {
      throw std::runtime_error("truncated file");
    }
  }
  std::uint32_t word() {
    unsigned char b[4];
    bytes(b, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  }
  int integer() {
    const std::uint32_t w = word();
    int value;
    std::memcpy(&value, &w, sizeof value);
    return value;
  }
  double real() {
    const std::uint64_t hi = word(), lo = word();
    const std::uint64_t w = (hi << 32) | lo;
    double value;
    std::memcpy(&value, &w, sizeof value);
    return value;
  }
  // A vector's length; long vectors are far beyond any reference data.
  std::size_t length() {
    const int n = integer();
    if (n < 0) throw std::runtime_error("long vectors are not supported");
    return static_cast<std::size_t>(n);
  }
  void string(std::size_t n, std::string* out) {
    out->assign(n, '\0');
    if (n > 0) bytes(&(*out)[0], static_cast<unsigned>(n));
  }

  Item item() {
    const int flags = integer();
    Item out;
    out.type = flags & 0xFF;
    const bool has_attributes = (flags & (1 << 9)) != 0;
    const bool has_tag = (flags & (1 << 10)) != 0;
    switch (out.type) {
      case kNil:
        return out;
      case kRef: {
        int index = flags >> 8;
        if (index == 0) index = integer();
        if (index < 1 || static_cast<std::size_t>(index) > symbols_.size()) {
          throw std::runtime_error("bad reference");
        }
        out.type = kSym;
        out.text = symbols_[index - 1];
        return out;
      }
      case kSym:
        out.text = item().text;
        symbols_.push_back(out.text);
        return out;
      case kChar: {
        const int n = integer();
        if (n >= 0) string(static_cast<std::size_t>(n), &out.text);
        return out;
      }
      case kPairlist: {
        // Attributes arrive as a pairlist; keep "names" only.
        if (has_attributes) item();
        const std::string tag = has_tag ? item().text : "";
        Item value = item();
        if (tag == "names") out.names = value.strings;
        Item rest = item();
        if (out.names.empty()) out.names = rest.names;
        return out;
      }
      case kLogical:
      case kInteger: {
        const std::size_t n = length();
        out.numbers.resize(n);
        for (double& x : out.numbers) {
          const int v = integer();
          x = v == INT_MIN ? std::numeric_limits<double>::quiet_NaN() : v;
        }
        break;
      }
      case kReal: {
        const std::size_t n = length();
        out.numbers.resize(n);
        for (double& x : out.numbers) x = real();
        break;
      }
      case kString: {
        const std::size_t n = length();
        out.strings.resize(n);
        for (std::string& s : out.strings) s = item().text;
        break;
      }
      case kList: {
        const std::size_t n = length();
        out.elements.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.elements.push_back(item());
        break;
      }
      default:
        throw std::runtime_error("unsupported item of type " +
                                 std::to_string(out.type));
    }
    if (has_attributes) out.names = item().names;
    return out;
  }

  gzFile file_;
  std::vector<std::string> symbols_;
};

}  // namespace rds_detail

// The numeric elements of the named list saved in an .rds file, by name
// (integers as doubles, NA as NaN); throws std::runtime_error on a file it
// cannot read.
inline RdsColumns read_rds_columns(const std::string& path) {
  rds_detail::Reader reader(path);
  const rds_detail::Item list = reader.read();
  if (list.type != rds_detail::kList ||
      list.names.size() != list.elements.size()) {
    throw std::runtime_error(path + " does not hold a named list");
  }
  RdsColumns columns;
  for (std::size_t i = 0; i < list.elements.size(); ++i) {
    const int type = list.elements[i].type;
    if (type == rds_detail::kLogical || type == rds_detail::kInteger ||
        type == rds_detail::kReal) {
      columns[list.names[i]] = list.elements[i].numbers;
    }
  }
  return columns;
}

}  // namespace tessel_test

#endif  // TESSEL_TESTS_REFERENCE_DATA_H
