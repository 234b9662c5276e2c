#include "wvunek_mtz_check.h"

#include <algorithm>  // for find, max, min
#include <array>
#include <cctype>   // for isdigit, toupper
#include <cmath>    // for floor, isfinite, sqrt
#include <cstdint>  // for int32_t, uint32_t, int64_t
#include <cstdlib>  // for strtod
#include <cstring>  // for memcpy
#include <sstream>
#include <string_view>
#include <utility>  // for pair
#include <vector>

#include <fcntl.h>     // for open
#include <sys/mman.h>  // for mmap, munmap
#include <sys/stat.h>  // for fstat
#include <unistd.h>    // for close

namespace {

constexpr std::size_t word_size = 4;
constexpr std::size_t record_length = 80;
constexpr std::size_t key_length = 4;
constexpr std::size_t first_data_word = 21;  // words are counted from 1
constexpr long max_columns = 100000;
constexpr int max_symops = 192;
constexpr double max_cell_edge = 100000.0;
constexpr double pi = 3.141592653589793;
// Indices Clipper may list to the resolution limit for each reflection of the file, and
// some to spare: a file that holds few of its indices is still read.
constexpr double max_listed_per_reflection = 10000;
// The sizes of libccp4's fields for names and labels, without the terminating zero.
constexpr std::size_t max_column_label = 30;
constexpr std::size_t max_column_type = 2;
constexpr std::size_t max_spacegroup_name = 20;
constexpr std::size_t max_pointgroup_name = 10;

struct symop {
  std::array<int, 9> rot;
  std::array<double, 3> trn;  // reduced to [0, 1)
};

double reduce(double t) { return t - std::floor(t + 1e-6); }

bool same_translation(double a, double b) {
  double d = reduce(a - b);
  return d < 1e-4 || d > 1 - 1e-4;
}

bool same_symop(const symop& a, const symop& b) {
  if (a.rot != b.rot)
    return false;
  for (int i = 0; i < 3; ++i)
    if (!same_translation(a.trn[i], b.trn[i]))
      return false;
  return true;
}

symop product(const symop& a, const symop& b) {
  symop p{};
  for (int i = 0; i < 3; ++i) {
    double t = a.trn[i];
    for (int j = 0; j < 3; ++j) {
      int r = 0;
      for (int k = 0; k < 3; ++k)
        r += a.rot[3 * i + k] * b.rot[3 * k + j];
      p.rot[3 * i + j] = r;
      t += a.rot[3 * i + j] * b.trn[j];
    }
    p.trn[i] = reduce(t);
  }
  return p;
}

int determinant(const std::array<int, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// One row of an operator such as "-X+1/2" or "X-Y": signed terms of X, Y, Z and fractions.
bool parse_symop_row(const std::string& text, int row, symop& op) {
  std::size_t i = 0;
  bool any_term = false;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    int sign = 1;
    if (any_term && text[i] != '+' && text[i] != '-')
      return false;  // terms after the first are joined by their signs
    if (text[i] == '+' || text[i] == '-') {
      sign = text[i] == '-' ? -1 : 1;
      ++i;
      while (i < text.size() && text[i] == ' ')
        ++i;
    }
    if (i >= text.size())
      return false;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (c == 'X' || c == 'Y' || c == 'Z') {
      op.rot[3 * row + (c - 'X')] += sign;
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      std::size_t used = 0;
      double value = std::stod(text.substr(i), &used);
      i += used;
      if (i < text.size() && text[i] == '/') {
        ++i;
        std::size_t used_denominator = 0;
        double denominator = std::stod(text.substr(i), &used_denominator);
        if (denominator == 0)
          return false;
        i += used_denominator;
        value /= denominator;
      }
      // libccp4 fails on a term of no value ("+0", "+0/2") and goes on with a broken operator.
      if (value == 0)
        return false;
      op.trn[row] += sign * value;
    } else {
      return false;
    }
    any_term = true;
  }
  return any_term;
}

bool parse_symop(const std::string& text, symop& op) {
  op = symop{};
  std::vector<std::string> rows;
  std::stringstream in(text);
  std::string row;
  while (std::getline(in, row, ','))
    rows.push_back(row);
  if (rows.size() != 3)
    return false;
  try {
    for (int r = 0; r < 3; ++r)
      if (!parse_symop_row(rows[r], r, op))
        return false;
  } catch (const std::exception&) {  // a number stod cannot read
    return false;
  }
  for (int v : op.rot)
    if (v < -1 || v > 1)
      return false;
  int det = determinant(op.rot);
  if (det != 1 && det != -1)
    return false;
  for (double& t : op.trn)
    t = reduce(t);
  return true;
}

// The operators must form a group: Clipper locks its space-group cache while it builds a
// group and never unlocks it when the build fails, so a bad group hangs the run.
bool is_group(const std::vector<symop>& ops) {
  symop identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}};
  auto contains = [&ops](const symop& s) {
    for (const symop& o : ops)
      if (same_symop(o, s))
        return true;
    return false;
  };
  if (!contains(identity))
    return false;
  for (const symop& a : ops)
    for (const symop& b : ops)
      if (!contains(product(a, b)))
        return false;
  return true;
}

// The file mapped read-only: reading it into fresh memory costs more than the checks,
// for every page of a copy must be faulted in.
class mapped_file {
 public:
  explicit mapped_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
      return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~mapped_file() {
    if (data_)
      munmap(const_cast<char*>(data_), size_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The values of a record as libccp4's parser splits them: blanks, commas and '=' separate;
// a quote at the start of a value opens a string that runs to the same quote, and one left
// open, or followed by more of the value, loses the rest of the record; '!' or '#' outside a string starts a comment.
std::vector<std::string> parser_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  auto separates = [](char c) { return c == ' ' || c == ',' || c == '='; };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (separates(c)) {
      ++i;
    } else if (c == '!' || c == '#') {
      break;
    } else if (c == '\'' || c == '"') {
      std::size_t close = text.find(c, i + 1);
      // Only a quote before a separator or the record's end closes the string.
      if (close == std::string::npos || (close + 1 < text.size() && !separates(text[close + 1])))
        break;
      tokens.push_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && !separates(text[end]) && text[end] != '!' && text[end] != '#')
        ++end;
      tokens.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

std::string upper_case(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The record's first value, in upper case, at its start: quotes, case or leading
// separators would give the parser a key other than the record's first characters.
bool leads_record(const std::string& first_value, const std::string& record) {
  return !first_value.empty() && record.compare(0, first_value.size(), first_value) == 0 &&
         upper_case(first_value) == first_value;
}

bool parser_number(const std::string& token, double& value) {
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return !token.empty() && *end == '\0' && std::isfinite(value);
}

// A dataset number or a count as libccp4 reads it: any number, cut to an integer.
bool parser_integer(const std::string& token, long& id) {
  double value;
  if (!parser_number(token, value) || std::fabs(value) > 1e9)
    return false;
  id = static_cast<long>(value);
  return true;
}

class mtz_reader {
 public:
  explicit mtz_reader(const std::string& path) : file_(path), bytes_(file_.bytes()) {}

  bool check(std::string& reason) {
    if (bytes_.size() < first_data_word * word_size || bytes_.compare(0, 4, "MTZ ") != 0)
      return fail(reason, "no MTZ file");
    // The machine stamp's first byte gives the real format, its second the integer format.
    big_endian_reals_ = (static_cast<unsigned char>(bytes_[8]) >> 4) == 1;
    big_endian_ints_ = (static_cast<unsigned char>(bytes_[9]) >> 4) == 1;
    int64_t header_word = read_int(4);
    if (header_word < static_cast<int64_t>(first_data_word))
      return fail(reason, "header location before the data");
    header_offset_ = static_cast<std::size_t>(header_word - 1) * word_size;
    if (header_offset_ > bytes_.size())
      return fail(reason, "header location beyond the end");
    return read_header(reason) && check_header(reason) && check_indices(reason);
  }

 private:
  static bool fail(std::string& reason, const char* what) {
    reason = what;
    return false;
  }

  uint32_t read_word(std::size_t offset, bool big_endian) const {
    unsigned char b[4];
    std::memcpy(b, bytes_.data() + offset, 4);
    if (big_endian)
      return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
  }

  int64_t read_int(std::size_t offset) const {
    return static_cast<int32_t>(read_word(offset, big_endian_ints_));
  }

  float read_real(std::size_t offset) const {
    uint32_t w = read_word(offset, big_endian_reals_);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  }

  // The main header runs from the header location to END, both kept, for libccp4 parses
  // END like any other record.
  bool read_header(std::string& reason) {
    for (std::size_t at = header_offset_; at + record_length <= bytes_.size(); at += record_length) {
      std::string record(bytes_.substr(at, record_length));
      for (char c : record)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
          return fail(reason, "control character in the header");
      main_header_.push_back(record);
      // Records are told apart here by their first characters, and so by one pass of
      // libccp4, while another goes by the first value that its parser gives, in any case.
      const std::vector<std::string> values = parser_tokens(record);
      if (!values.empty() && !leads_record(values[0], record))
        return fail(reason, "header record whose first value is not its key");
      // The first pass stops at any record begun by "END", the second at a first value
      // END: a record that ends only one leaves the passes disagreeing, or reading on.
      const bool begins_end = record.compare(0, 3, "END") == 0;
      const bool end_value = !values.empty() && upper_case(values[0]) == "END";
      if (begins_end != end_value)
        return fail(reason, "END record that is not END to its parser");
      if (begins_end)
        return read_header_tail(at + record_length, reason);
    }
    return fail(reason, "no END record");
  }

  // Behind END libccp4 reads on through its parser up to MTZENDOFHEADERS, telling the
  // kinds by the first four characters of the first value, in any case. "MTZHIST n" is
  // followed by n lines of history, taken as they are, and MTZBATS by the headers of the
  // BATCH records, which hold binary blocks and so need not keep to 80-character records.
  bool read_header_tail(std::size_t at, std::string& reason) {
    const bool has_batches = !records("BATCH").empty();
    bool history_read = false;
    for (; at + record_length <= bytes_.size(); at += record_length) {
      // libccp4 hands the record to its parser as a C string, which ends at a NUL byte, and
      // does not free what the parser allocates for an empty one.
      std::string record(bytes_.substr(at, record_length));
      record.resize(std::min(record.find('\0'), record.size()));
      if (record.empty())
        return fail(reason, "header record that begins with a NUL byte");
      std::vector<std::string> values = parser_tokens(record);
      const std::string kind = values.empty() ? "" : upper_case(values[0].substr(0, key_length));
      tail_records_.push_back(record);
      if (kind == "MTZE")
        return true;
      if (kind == "MTZB" && has_batches) {
        if (bytes_.find("MTZENDOFHEADERS", at) == std::string_view::npos)
          return fail(reason, "header without MTZENDOFHEADERS");
        return true;
      }
      if (kind == "MTZH") {
        // libccp4 keeps one history only and loses the first to a second; it takes a
        // count that is no number as none, cuts others to an integer and allocates that
        // many lines, whatever the file holds.
        if (history_read)
          return fail(reason, "second history");
        history_read = true;
        double count = 0;
        if (values.size() > 1 && !parser_number(values[1], count))
          count = 0;
        const std::size_t lines_left = (bytes_.size() - at) / record_length - 1;
        if (count < 0 || count >= static_cast<double>(lines_left) + 1)
          return fail(reason, "history beyond the end of the file");
        at += static_cast<std::size_t>(count) * record_length;
      }
    }
    return fail(reason, "header without MTZENDOFHEADERS");
  }

  // The values of every record of a kind. libccp4 tells the kinds by their first four
  // characters, so "NCOLX" is a second NCOL record to it, and its parser ends the key at a
  // comma, '=' or the '!' or '#' of a comment as at a blank.
  std::vector<std::string> records(const char* keyword) const {
    std::vector<std::string> found;
    for (const std::string& r : main_header_)
      if (r.compare(0, key_length, keyword, key_length) == 0)
        found.push_back(r.substr(std::min(r.find_first_of(" ,=!#"), r.size())));
    return found;
  }

  // libccp4 takes the values as its parser splits them: a value such as "90.000*" is not
  // the number its first characters spell.
  static bool numbers(const std::string& text, std::size_t count, std::vector<double>& values) {
    const std::vector<std::string> tokens = parser_tokens(text);
    values.assign(count, 0.0);
    if (tokens.size() < count)
      return false;
    for (std::size_t i = 0; i < count; ++i)
      if (!parser_number(tokens[i], values[i]))
        return false;
    return true;
  }

  // The squared volume of a cell of unit edges with the cell's angles: not above zero for
  // angles that close no cell.
  static double unit_volume_squared(const std::vector<double>& c) {
    const double deg = pi / 180;
    double ca = std::cos(c[3] * deg), cb = std::cos(c[4] * deg), cg = std::cos(c[5] * deg);
    return 1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg;
  }

  static double cell_volume(const std::vector<double>& c) {
    return c[0] * c[1] * c[2] * std::sqrt(unit_volume_squared(c));
  }

  static bool is_cell(const std::vector<double>& c) {
    for (int i = 0; i < 6; ++i)
      if (!std::isfinite(c[i]))
        return false;
    for (int i = 0; i < 3; ++i)
      if (c[i] <= 0 || c[i] > max_cell_edge || c[i + 3] <= 0 || c[i + 3] >= 180)
        return false;
    return unit_volume_squared(c) > 1e-6;
  }

  bool check_header(std::string& reason) {
    std::vector<double> v;
    std::vector<std::string> ncol = records("NCOL");
    if (ncol.size() != 1 || !numbers(ncol[0], 3, v))
      return fail(reason, "no NCOL record");
    ncol_ = static_cast<long>(v[0]);
    nref_ = static_cast<long>(v[1]);
    if (ncol_ < 3 || ncol_ > max_columns || nref_ < 0 || v[2] < 0)
      return fail(reason, "bad NCOL record");
    if (static_cast<int64_t>(first_data_word) + int64_t(ncol_) * nref_ !=
        static_cast<int64_t>(header_offset_ / word_size + 1))
      return fail(reason, "record count does not fit the file");
    if (static_cast<long>(records("COLUMN").size()) != ncol_)
      return fail(reason, "column records do not match NCOL");
    std::vector<std::string> columns = records("COLUMN");
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> t = parser_tokens(columns[i]);
      if (t.size() < 2 || t[1] != "H")
        return fail(reason, "the first three columns are no Miller indices");
    }
    std::vector<std::string> cell = records("CELL");
    if (cell.size() != 1 || !numbers(cell[0], 6, v) || !is_cell(v))
      return fail(reason, "bad CELL record");
    cell_edges_ = {v[0], v[1], v[2]};
    cell_volume_ = cell_volume(v);
    for (const std::string& dcell : records("DCELL")) {
      std::vector<double> d;
      if (!numbers(dcell, 7, d) || !is_cell(std::vector<double>(d.begin() + 1, d.end())))
        return fail(reason, "bad DCELL record");
    }
    std::vector<std::string> reso = records("RESO");
    if (reso.size() != 1 || !numbers(reso[0], 2, v) || !std::isfinite(v[0]) ||
        !std::isfinite(v[1]) || v[0] < 0 || v[1] <= 0 || v[0] > v[1])
      return fail(reason, "bad RESO record");
    max_invresolsq_ = v[1];
    double listed_limit = max_invresolsq_;
    if (!widen_by_dataset_limits(listed_limit))
      return fail(reason, "bad DRES record");
    // Clipper lists every index to the limit before it reads a reflection: a limit far
    // beyond what the file holds would keep it listing for hours.
    const double s_max = std::sqrt(listed_limit);
    const double indices_to_limit = 4.0 / 3.0 * pi * s_max * s_max * s_max * cell_volume_;
    if (indices_to_limit > max_listed_per_reflection * (static_cast<double>(nref_) + 1000))
      return fail(reason, "resolution limit far beyond the reflections");
    return check_datasets(columns, reason) && check_symmetry(reason) &&
           check_parsed_records(reason);
  }

  // The DRES records give resolution limits of their own, and the widest of all is the one
  // that Clipper lists to; a negative one keeps it listing for ever.
  bool widen_by_dataset_limits(double& limit) const {
    for (const std::string& dres : records("DRES")) {
      const std::vector<std::string> values = parser_tokens(dres);
      for (std::size_t i = 1; i < values.size(); ++i) {  // behind the dataset number
        double value;
        if (!parser_number(values[i], value) || value < 0)
          return false;
        limit = std::max(limit, value);
      }
    }
    return true;
  }

  static bool leading_ids(const std::vector<std::string>& texts, std::vector<long>& ids) {
    ids.clear();
    for (const std::string& t : texts) {
      const std::vector<std::string> tokens = parser_tokens(t);
      long id;
      if (tokens.empty() || !parser_integer(tokens[0], id))
        return false;
      ids.push_back(id);
    }
    return true;
  }

  static bool names_base(const std::string& record) {
    std::istringstream in(record);
    long id;
    std::string name;
    in >> id >> name;
    return name == "HKL_base";
  }

  // libccp4 reads past its lists when the project, crystal and dataset records disagree.
  bool check_datasets(const std::vector<std::string>& columns, std::string& reason) const {
    std::vector<double> v;
    std::vector<std::string> ndif = records("NDIF");
    if (ndif.size() != 1 || !numbers(ndif[0], 1, v) || v[0] < 0)
      return fail(reason, "no NDIF record");
    std::vector<long> projects, crystals, datasets, ids;
    if (!leading_ids(records("PROJECT"), projects) || !leading_ids(records("CRYSTAL"), crystals) ||
        !leading_ids(records("DATASET"), datasets) || projects != crystals ||
        crystals != datasets || static_cast<double>(datasets.size()) != v[0])
      return fail(reason, "dataset records do not match NDIF");
    // libccp4 gives the base dataset, named HKL_base, a place of its own: a project,
    // crystal and dataset that disagree about it leave that place empty.
    std::vector<std::string> project_records = records("PROJECT");
    std::vector<std::string> crystal_records = records("CRYSTAL");
    std::vector<std::string> dataset_records = records("DATASET");
    for (std::size_t i = 0; i < datasets.size(); ++i) {
      bool p = names_base(project_records[i]), c = names_base(crystal_records[i]);
      if (p != c || c != names_base(dataset_records[i]))
        return fail(reason, "base dataset records disagree");
    }
    auto known = [&datasets](long id) {
      return std::find(datasets.begin(), datasets.end(), id) != datasets.end();
    };
    for (const char* keyword : {"DCELL", "DWAVEL"}) {
      if (!leading_ids(records(keyword), ids))
        return fail(reason, "unreadable dataset record");
      for (long id : ids)
        if (!known(id))
          return fail(reason, "dataset record of no dataset");
    }
    for (const std::string& column : columns) {
      std::vector<std::string> t = parser_tokens(column);
      double low, high;
      long id;
      if (t.size() < 5 || !parser_number(t[2], low) || !parser_number(t[3], high) ||
          !parser_integer(t[4], id) || !known(id))
        return fail(reason, "column of no dataset");
    }
    return true;
  }

  bool check_symmetry(std::string& reason) {
    std::vector<double> v;
    std::vector<std::string> syminf = records("SYMINF");
    if (syminf.size() != 1 || !numbers(syminf[0], 2, v))
      return fail(reason, "no SYMINF record");
    std::vector<std::string> symm = records("SYMM");
    if (v[0] < 1 || v[0] > max_symops || static_cast<double>(symm.size()) != v[0])
      return fail(reason, "SYMM records do not match SYMINF");
    std::vector<symop> ops(symm.size());
    for (std::size_t i = 0; i < symm.size(); ++i)
      if (!parse_symop(symm[i], ops[i]))
        return fail(reason, "unreadable SYMM record");
    return is_group(ops) ? true : fail(reason, "the operators form no group");
  }

  // libccp4 reads these records without looking at what its parser gave: too few values
  // crash it, and values it cannot place make it give up without freeing what it read.
  bool check_parsed_records(std::string& reason) const {
    // The major version is taken from the record's eleventh character, as in "VERS MTZ:V1.1".
    for (const std::string& r : main_header_)
      if (r.compare(0, key_length, "VERS") == 0 &&
          (r[10] != '1' || std::isdigit(static_cast<unsigned char>(r[11]))))
        return fail(reason, "unknown MTZ version");
    std::vector<std::string> parsed = main_header_;
    parsed.insert(parsed.end(), tail_records_.begin(), tail_records_.end());
    for (const std::string& r : parsed) {
      std::vector<std::string> t = parser_tokens(r);
      if (t.empty())
        continue;
      // A lone "&", "-" or "\" at the end, even as the only value and in END, continues
      // a line for the parser, which then reads the next record as part of this one.
      if (t.back() == "&" || t.back() == "-" || t.back() == "\\")
        return fail(reason, "record continued on the next");
      // A first value "@name" asks the parser to read its lines from the file so named,
      // quoted or not; libccp4 then gives up on the header without freeing it.
      if (t.front().compare(0, 1, "@") == 0)
        return fail(reason, "record reads another file");
    }
    for (const std::string& valm : records("VALM"))
      if (parser_tokens(valm).empty())
        return fail(reason, "VALM record without a value");
    // A dataset number that is no number gives libccp4 a dataset it cannot place.
    for (const std::string& dataset : records("DATASET")) {
      std::vector<std::string> t = parser_tokens(dataset);
      long id;
      if (t.empty() || !parser_integer(t[0], id))
        return fail(reason, "DATASET record without a number");
    }
    // libccp4 copies these values into fields of fixed size without looking at their length.
    for (const std::string& syminf : records("SYMINF")) {
      std::vector<std::string> t = parser_tokens(syminf);
      if (t.size() < 6)
        return fail(reason, "SYMINF record too short");
      if (t[4].size() > max_spacegroup_name || t[5].size() > max_pointgroup_name)
        return fail(reason, "symmetry name too long");
    }
    for (const std::string& column : records("COLUMN")) {
      std::vector<std::string> t = parser_tokens(column);
      if (t.size() < 2 || t[0].size() > max_column_label || t[1].size() > max_column_type)
        return fail(reason, "column label or type too long");
    }
    std::vector<std::pair<std::string, long>> column_datasets;
    for (const std::string& column : records("COLUMN")) {
      std::vector<std::string> t = parser_tokens(column);
      long id;
      if (t.size() >= 5 && parser_integer(t[4], id))
        column_datasets.emplace_back(t[0], id);
    }
    // A column's source and group name the column's label, then its dataset further on.
    auto names_column = [&column_datasets](const std::vector<std::string>& t, std::size_t id_at) {
      long id;
      return t.size() > id_at && parser_integer(t[id_at], id) &&
             std::find(column_datasets.begin(), column_datasets.end(), std::make_pair(t[0], id)) !=
                 column_datasets.end();
    };
    for (const std::string& colsrc : records("COLSRC"))
      if (!names_column(parser_tokens(colsrc), 2))
        return fail(reason, "COLSRC record of no column");
    for (const std::string& colgrp : records("COLGRP"))
      if (!names_column(parser_tokens(colgrp), 4))
        return fail(reason, "COLGRP record of no column");
    // libccp4 takes the sort order from SORT and, without one, reads it unset.
    if (records("SORT").empty())
      return fail(reason, "no SORT record");
    return true;
  }

  // Clipper converts the indices to int and looks each up in its list: an index far
  // beyond the resolution limit, or not a number, overflows or is never found.
  bool check_indices(std::string& reason) const {
    double s_max = std::sqrt(max_invresolsq_);
    double limit[3];
    for (int i = 0; i < 3; ++i)
      limit[i] = cell_edges_[i] * s_max + 2;
    for (long r = 0; r < nref_; ++r) {
      std::size_t offset = (first_data_word - 1 + std::size_t(r) * ncol_) * word_size;
      for (int i = 0; i < 3; ++i) {
        float index = read_real(offset + i * word_size);
        if (!std::isfinite(index) || std::fabs(index) > limit[i] || index != std::floor(index))
          return fail(reason, "bad Miller index");
      }
    }
    return true;
  }

  mapped_file file_;
  std::string_view bytes_;
  bool big_endian_reals_ = false;
  bool big_endian_ints_ = false;
  std::size_t header_offset_ = 0;
  std::vector<std::string> main_header_;
  std::vector<std::string> tail_records_;  // those behind END that go through the parser
  long ncol_ = 0;
  long nref_ = 0;
  std::array<double, 3> cell_edges_{};
  double cell_volume_ = 0;
  double max_invresolsq_ = 0;
};

}  // namespace

bool mtz_file_is_consistent(const std::string& path, std::string* reason) {
  std::string why;
  bool consistent = mtz_reader(path).check(why);
  if (reason)
    *reason = why;
  return consistent;
}
