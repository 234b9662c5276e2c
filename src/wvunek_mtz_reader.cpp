#include "wvunek_mtz_reader.h"

#include <cerrno>
#include <cmath>    // for sqrt
#include <cstdint>  // for uint32_t, uint64_t
#include <cstdio>   // for fputs, snprintf
#include <cstdlib>  // for getenv
#include <cstring>  // for memcpy, strerror, strlen, strsignal
#include <iostream>  // for cout
#include <new>      // for bad_alloc
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>     // for open, O_NONBLOCK
#include <sys/stat.h>  // for fstat
#include <sys/wait.h>  // for WIFSIGNALED
#include <unistd.h>    // for close, pread

#include <clipper/clipper-ccp4.h>  // for CCP4MTZfile

#include "wvunek_child_process.h"

namespace {

// A reply: its begin, the header's description (from the first child) or the result (from
// either), its end.
constexpr uint32_t reply_begin = 0x524d5657;
constexpr uint32_t list_tag = 0x5453494c;
constexpr uint32_t result_tag = 0x544c5352;
constexpr uint32_t reply_end = 0x444e4557;
constexpr std::size_t max_reason_length = 1000;
constexpr std::size_t reply_chunk = 64 * 1024;
// The child may take this long on any file, and more on a big one: a generous bound, for a
// file on a slow disk or read under valgrind must not be taken for a hang.
constexpr int base_time_limit_seconds = 20;
constexpr long long bytes_per_extra_second = 1024 * 1024;
// Clipper lists every index to the resolution limit before it reads a reflection: indices
// it may list per reflection of the file, and some reflections to spare, so that a file
// holding few of its indices is still read.
constexpr double max_listed_per_reflection = 10000;
constexpr double spare_reflections = 1000;
// The parent lists from a header that a child has read; past this many listed indices per
// reflection of the file the listing is first made in the child, which is stopped when it
// takes too long. A file that holds a quarter of its indices or more is listed at once.
constexpr double listed_at_once_per_reflection = 4;
// A second reading process costs more than a second listing of a file with fewer
// reflections: such a file is listed and read by the first, while the parent lists too.
constexpr int read_by_the_first_child_below = 100000;
// Room for what libccp4 allocates, some of it without checking, for a header and a row of
// reflections, and for each byte of the header records at the file's end (a merged file has
// few, an unmerged one a batch header for every image): it holds them all in memory at once.
constexpr std::size_t libccp4_room_bytes = 256 * 1024;
constexpr double libccp4_room_per_header_byte = 0.75;  // it keeps about half, and a margin
// The file's second word gives where its header records begin, in words from 1.
constexpr off_t header_position_offset = 4;
constexpr double pi = 3.141592653589793;
// Characters of Clipper's column-path syntax: a label holding one is no exact column label.
constexpr const char* path_syntax_characters = " \t,[]*/";
constexpr const char* library_signal_mark = "CCP4 library signal ";
// libccp4 reports a failed read (the end of a file cut short, a bad mode) only by its
// signal, and reads on; its signals end in their level. The child marks where the values'
// reading begins, so that such a signal is told from those of a header read as far as it can.
constexpr const char* values_read_mark = "wvunek: the reflections are read\n";
constexpr const char* signal_start = ">>>>>> ";
constexpr const char* failure_levels[] = {" (Error)", " (FATAL ERROR)"};
constexpr const char* changed_while_read = ": the file changed while it was read";

uint64_t index_checksum(const clipper::HKL_info& hkls) {
  uint64_t sum = 14695981039346656037ull;  // FNV-1a
  for (int i = 0; i < hkls.num_reflections(); ++i) {
    const clipper::HKL hkl = hkls.hkl_of(i);
    for (int index : {hkl.h(), hkl.k(), hkl.l()}) {
      sum ^= static_cast<uint32_t>(index);
      sum *= 1099511628211ull;
    }
  }
  return sum;
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r')
      c = ' ';
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The child's side: values in the machine's own layout (parent and child are one program),
// sent on in chunks.
class reply_stream {
 public:
  explicit reply_stream(int fd) : fd_(fd) {}
  template <typename T>
  void put(const T& value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    if (bytes_.size() >= reply_chunk)
      flush();
  }
  void put_text(const std::string& text) {
    const std::string kept = text.substr(0, max_reason_length);
    put(static_cast<uint32_t>(kept.size()));
    bytes_ += kept;
  }
  void flush() {
    write_all(fd_, bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  // The space group as its generators' codes, the cell and the resolution limit as exact
  // doubles, and whether this child goes on to read the reflections.
  void put_list(const clipper::CCP4MTZfile& header, bool reads_on) {
    put(list_tag);
    const clipper::Spgr_descr& group = header.spacegroup().descr();
    put(static_cast<uint32_t>(group.generator_ops().size()));
    for (const clipper::Symop_code& code : group.generator_ops())
      put(static_cast<int32_t>(code));
    put(group.hash());
    const clipper::Cell& cell = header.cell();
    for (double value : {cell.a(), cell.b(), cell.c(), cell.alpha(), cell.beta(), cell.gamma()})
      put(value);
    put(header.resolution().limit());
    put(static_cast<uint32_t>(reads_on));
    flush();
  }
  void put_failure(mtz_read_status status, const std::string& reason) {
    put(result_tag);
    put(static_cast<int32_t>(status));
    put_text(reason);
  }
  // The F/sigF pair of every listed reflection, after the indices' checksum when the list
  // is the child's own.
  void put_data(const clipper::HKL_info& hkls, const vunek_fsigf_data& fsigf, bool own_list) {
    put(result_tag);
    put(static_cast<int32_t>(mtz_read_status::read));
    put_text("");
    if (own_list)
      put(index_checksum(hkls));
    for (int i = 0; i < hkls.num_reflections(); ++i) {
      put(fsigf[i].f());
      put(fsigf[i].sigf());
    }
  }

 private:
  int fd_;
  std::string bytes_;
};

class reply_reader {
 public:
  reply_reader(const std::string& bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  template <typename T>
  bool get(T& value) {
    if (left() < sizeof value)
      return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_text(std::string& text) {
    uint32_t size;
    if (!get(size) || size > max_reason_length || left() < size)
      return false;
    text = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  const std::string& bytes_;
  std::size_t at_;
};

// Clipper names a column "/crystal/dataset/label type".
struct mtz_column {
  std::string label;
  std::string type;
};

mtz_column column_of_path(const std::string& path) {
  const std::size_t blank = path.rfind(' ');
  const std::string full = path.substr(0, blank);
  const std::size_t slash = full.rfind('/');
  return {slash == std::string::npos ? full : full.substr(slash + 1),
          blank == std::string::npos ? "" : path.substr(blank + 1)};
}

std::vector<mtz_column> columns_of(const std::vector<clipper::String>& paths) {
  std::vector<mtz_column> columns;
  for (const clipper::String& path : paths)
    columns.push_back(column_of_path(path));
  return columns;
}

// The column types that a label may name, as CCP4 programs check them.
struct column_kind {
  const char* what;
  std::vector<std::string> types;
};
const column_kind amplitude{"an amplitude", {"F", "G"}};
const column_kind sigma_of_amplitude{"the standard deviation of an amplitude", {"Q"}};
const column_kind sigma_of_anomalous_amplitude{"the standard deviation of an anomalous amplitude",
                                               {"L"}};

bool is_of_kind(const std::string& type, const column_kind& kind) {
  for (const std::string& t : kind.types)
    if (t == type)
      return true;
  return false;
}

std::string type_list(const column_kind& kind) {
  std::string list;
  for (const std::string& t : kind.types)
    list += (list.empty() ? "" : " or ") + t;
  return list;
}

// "columns of type F or G: FP FC", for the reason of a refused label.
std::string columns_of_kind(const std::vector<mtz_column>& columns, const column_kind& kind) {
  std::string labels;
  for (const mtz_column& c : columns)
    if (is_of_kind(c.type, kind))
      labels += " " + c.label;
  return "columns of type " + type_list(kind) + ":" + (labels.empty() ? " none" : labels);
}

std::string character_name(char c) {
  switch (c) {
    case ' ':
      return "a blank";
    case '\t':
      return "a tab";
    case ',':
      return "a comma";
    default:
      return std::string("'") + c + "'";
  }
}

bool is_exact_label(const std::string& label, const std::vector<mtz_column>& all,
                    const column_kind& kind, std::string& why) {
  const std::size_t at = label.find_first_of(path_syntax_characters);
  if (at == std::string::npos)
    return true;
  why = "the label \"" + label + "\" is no exact column label: it holds " +
        character_name(label[at]) + "; " + columns_of_kind(all, kind);
  return false;
}

const mtz_column* column_labelled(const std::vector<mtz_column>& columns, const std::string& label) {
  for (const mtz_column& c : columns)
    if (c.label == label)
      return &c;
  return nullptr;
}

// The column that Clipper bound for `label` must be of the kind.
bool bound_column_fits(const std::vector<mtz_column>& bound, const std::vector<mtz_column>& all,
                       const std::string& label, const column_kind& kind, const std::string& file,
                       std::string& why) {
  const mtz_column* column = column_labelled(bound, label);
  if (!column) {
    why = "Clipper bound no column labelled " + label + " in " + file;
    return false;
  }
  if (is_of_kind(column->type, kind))
    return true;
  why = "the column " + label + " of " + file + " has type " + column->type + ", not " +
        type_list(kind) + " (" + kind.what + "); " + columns_of_kind(all, kind);
  return false;
}

// The sigF column goes with the F column's type: Q with F, L with an anomalous G.
const column_kind& sigma_kind_for(const std::vector<mtz_column>& columns,
                                  const std::string& f_label) {
  const mtz_column* f_column = column_labelled(columns, f_label);
  return f_column && f_column->type == "G" ? sigma_of_anomalous_amplitude : sigma_of_amplitude;
}

bool bound_columns_fit(const std::vector<mtz_column>& bound, const std::vector<mtz_column>& all,
                       const mtz_columns& columns, const std::string& file, std::string& why) {
  return bound_column_fits(bound, all, columns.f_label, amplitude, file, why) &&
         bound_column_fits(bound, all, columns.sigf_label, sigma_kind_for(bound, columns.f_label),
                           file, why);
}

std::string missing_column_reason(const std::vector<mtz_column>& all, const mtz_columns& columns,
                                  const std::string& file) {
  if (!column_labelled(all, columns.f_label))
    return "no column labelled " + columns.f_label + " in " + file + "; " +
           columns_of_kind(all, amplitude);
  return "no column labelled " + columns.sigf_label + " in " + file + "; " +
         columns_of_kind(all, sigma_kind_for(all, columns.f_label));
}

// The indices within the header's resolution limit.
double indices_in_sphere(const clipper::CCP4MTZfile& mtzfile) {
  const double s_max = std::sqrt(mtzfile.resolution().invresolsq_limit());
  return 4.0 / 3.0 * pi * s_max * s_max * s_max * mtzfile.cell().volume();
}

// Clipper lists every index up to the limit before reading a reflection: a limit far beyond
// what the file can hold would have it list for hours, and fill the memory.
bool resolution_fits_reflections(const clipper::CCP4MTZfile& mtzfile, std::string& why) {
  const double listed = indices_in_sphere(mtzfile);
  const double reflections = mtzfile.num_reflections();
  if (listed <= max_listed_per_reflection * (reflections + spare_reflections))
    return true;
  char text[200];
  std::snprintf(text, sizeof text,
                "its resolution limit of %g A would list %.3g indices for %.0f reflections",
                mtzfile.resolution().limit(), listed, reflections);
  why = text;
  return false;
}

// Whether the parent may list the indices without a child having listed them first: a
// listing of a few times the file's reflections takes no longer than reading them.
bool listed_at_once(const clipper::CCP4MTZfile& mtzfile) {
  // the asymmetric unit's share of the sphere, by the operators and Friedel's law
  const double listed = indices_in_sphere(mtzfile) / (2.0 * mtzfile.spacegroup().num_symops());
  return listed <= listed_at_once_per_reflection * (mtzfile.num_reflections() + spare_reflections);
}

uint32_t byte_swapped(uint32_t word) {
  return (word >> 24) | ((word >> 8) & 0xff00) | ((word << 8) & 0xff0000) | (word << 24);
}

// The bytes of the header records at the end of the file at `path`: 0 where it cannot be
// read, the whole file where their position makes no sense (the library then refuses the
// file). The position is in the byte order of the machine that wrote the file, which is the
// one of the two orders that puts it inside the file.
long long header_record_bytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  uint32_t position = 0;
  const bool read = fd >= 0 && fstat(fd, &st) == 0 &&
                    pread(fd, &position, sizeof position, header_position_offset) ==
                        static_cast<ssize_t>(sizeof position);
  if (fd >= 0)
    close(fd);
  if (!read)
    return 0;
  const long long words = st.st_size / 4;
  for (const uint32_t word : {position, byte_swapped(position)})
    if (word >= 1 && word <= words)
      return st.st_size - 4LL * (word - 1);
  return st.st_size;
}

// False, with the failure sent, when the library cannot open the file at `path`: the
// parent has opened it, so the library's diagnostic tells why.
bool opened(clipper::CCP4MTZfile& mtzfile, const std::string& path, reply_stream& out) {
  require_room(libccp4_room_bytes + static_cast<std::size_t>(libccp4_room_per_header_byte *
                                                             header_record_bytes(path)));
  if (library_call_succeeds([&] { mtzfile.open_read(clipper::String(path)); }))
    return true;
  out.put_failure(mtz_read_status::cannot_read, "");
  return false;
}

// The header the list was made from, read again: the file may have been replaced.
bool header_lists(const clipper::CCP4MTZfile& mtzfile, const clipper::HKL_info& hkls) {
  const clipper::Cell& a = mtzfile.cell();
  const clipper::Cell& b = hkls.cell();
  return mtzfile.spacegroup().hash() == hkls.spacegroup().hash() && a.a() == b.a() &&
         a.b() == b.b() && a.c() == b.c() && a.alpha() == b.alpha() && a.beta() == b.beta() &&
         a.gamma() == b.gamma() && mtzfile.resolution().limit() == hkls.resolution().limit();
}

void mark_values_read() {
  std::cout.flush();
  std::fflush(nullptr);
  write_all(STDERR_FILENO, values_read_mark, std::strlen(values_read_mark));
}

// The reflections of the open file into `hkls`, and their values sent.
void read_values(reply_stream& out, clipper::CCP4MTZfile& mtzfile, const std::string& file,
                 const mtz_columns& columns, const clipper::HKL_info& hkls, bool own_list) {
  vunek_fsigf_data fsigf;
  fsigf.init(hkls, hkls.cell());
  const std::vector<mtz_column> all = columns_of(mtzfile.column_paths());
  if (!library_call_succeeds(
          [&] { mtzfile.import_hkl_data(fsigf, clipper::String(columns.path)); }))
    return out.put_failure(mtz_read_status::missing_column,
                           missing_column_reason(all, columns, file));
  const std::vector<mtz_column> bound = columns_of(mtzfile.assigned_paths());
  // Clipper ends the process when a file with bound columns is left unread.
  mark_values_read();
  mtzfile.close_read();
  std::string why;
  if (!bound_columns_fit(bound, all, columns, file, why))
    return out.put_failure(mtz_read_status::missing_column, why);
  out.put_data(hkls, fsigf, own_list);
}

// The second child: the reflections into the parent's list, which it has from the fork.
void read_data(reply_stream& out, const std::string& file, const std::string& path,
               const mtz_columns& columns, const clipper::HKL_info& hkls) {
  clipper::CCP4MTZfile mtzfile;
  if (!opened(mtzfile, path, out))
    return;
  if (!header_lists(mtzfile, hkls))
    return out.put_failure(mtz_read_status::cannot_read, file + changed_while_read);
  read_values(out, mtzfile, file, columns, hkls, false);
}

// The first child: the header, checked, for the parent to list from; a file of few
// reflections it then reads itself, into its own list.
void describe(reply_stream& out, const std::string& file, const std::string& path,
              const mtz_columns& columns) {
  clipper::CCP4MTZfile mtzfile;
  if (!opened(mtzfile, path, out))
    return;
  std::string why;
  if (!resolution_fits_reflections(mtzfile, why))
    return out.put_failure(mtz_read_status::cannot_read, file + ": " + why);
  clipper::HKL_info own;
  const bool listed_here_first = !listed_at_once(mtzfile);
  if (listed_here_first)
    mtzfile.import_hkl_info(own, true);
  const std::vector<mtz_column> all = columns_of(mtzfile.column_paths());
  // libccp4 crashes on the pieces of a path split inside a label, and a wildcard binds any
  // column, the indices among them.
  if (!is_exact_label(columns.f_label, all, amplitude, why) ||
      !is_exact_label(columns.sigf_label, all, sigma_kind_for(all, columns.f_label), why))
    return out.put_failure(mtz_read_status::missing_column, why);
  const bool reads_on = mtzfile.num_reflections() < read_by_the_first_child_below;
  out.put_list(mtzfile, reads_on);
  if (!reads_on)
    return;
  if (!listed_here_first)
    mtzfile.import_hkl_info(own, true);
  read_values(out, mtzfile, file, columns, own, true);
}

// In a child: the reading calls with every failure as a result.
void send_reply(int fd, const std::string& file, const std::function<void(reply_stream&)>& calls) {
  reply_stream out(fd);
  out.put(reply_begin);
  try {
    calls(out);
  } catch (const clipper::Message_fatal& m) {
    out.put_failure(mtz_read_status::library_failure, file + ": " + one_line(m.text()));
  } catch (const std::bad_alloc&) {
    out.put_failure(mtz_read_status::out_of_memory, file + ": out of memory");
  } catch (const std::exception& e) {
    out.put_failure(mtz_read_status::library_failure, file + ": " + one_line(e.what()));
  } catch (...) {
    out.put_failure(mtz_read_status::library_failure,
                    file + ": the crystallographic library failed");
  }
  out.put(reply_end);
  out.flush();
}

// A result's status and reason, after its tag; false when malformed or incomplete.
bool read_result(reply_reader& r, mtz_read_outcome& outcome) {
  int32_t status;
  if (!r.get(status) || !r.get_text(outcome.reason) ||
      status < static_cast<int32_t>(mtz_read_status::read) ||
      status > static_cast<int32_t>(mtz_read_status::out_of_memory))
    return false;
  outcome.status = static_cast<mtz_read_status>(status);
  return true;
}

bool is_reply_end(reply_reader& r) {
  uint32_t end;
  return r.get(end) && end == reply_end && r.left() == 0;
}

// The space group, cell and limit of a header, as the list made from them, and whether the
// child reads on; a failure when the space group rebuilt from its generators is not the one
// described.
bool read_description(reply_reader& r, clipper::HKL_info& hkls, mtz_read_outcome& outcome,
                      bool& reads_on) {
  uint32_t generator_count;
  if (!r.get(generator_count) || generator_count > r.left() / sizeof(int32_t))
    return false;
  clipper::Spgr_descr::Symop_codes generators;
  for (uint32_t i = 0; i < generator_count; ++i) {
    int32_t code = 0;
    r.get(code);
    generators.push_back(clipper::Symop_code(code));
  }
  unsigned int hash = 0;
  double cell[6] = {}, limit = 0;
  uint32_t child_reads_on = 0;
  bool complete = r.get(hash);
  for (double& value : cell)
    complete = complete && r.get(value);
  if (!complete || !r.get(limit) || !r.get(child_reads_on))
    return false;
  reads_on = child_reads_on != 0;
  const clipper::Spacegroup spacegroup{clipper::Spgr_descr(generators)};
  if (spacegroup.descr().hash() != hash) {
    outcome = {mtz_read_status::cannot_read,
               "the space group rebuilt from the file's header is not the one read"};
    return true;
  }
  hkls.init(spacegroup,
            clipper::Cell(clipper::Cell_descr(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5])),
            clipper::Resolution(limit), true);
  outcome = {mtz_read_status::read, ""};
  return true;
}

// A reply's values, taken as they arrive: they go into the data list at once, so that the
// reply never holds them all. After a description (the first child reading on) the result
// has no begin of its own, and the child's own list comes with its checksum.
class data_reply {
 public:
  data_reply(const clipper::HKL_info& hkls, vunek_fsigf_data& fsigf, bool after_description)
      : hkls_(hkls), fsigf_(fsigf), after_description_(after_description) {}

  // Takes the result once it has arrived whole, then every whole pair of values; what is
  // taken leaves the reply.
  void take(std::string& reply) {
    std::size_t at = 0;
    if (!head_ && !take_head(reply, at))
      return;
    reply_reader r(reply, at);
    if (values_follow_)
      for (; taken_ < hkls_.num_reflections() && r.left() >= 2 * sizeof(float); ++taken_) {
        r.get(fsigf_[taken_].f());
        r.get(fsigf_[taken_].sigf());
      }
    reply.erase(0, reply.size() - r.left());
  }

  // Once the child has ended; nothing when the reply is incomplete or malformed.
  std::optional<mtz_read_outcome> outcome(std::string& reply) {
    take(reply);
    reply_reader rest(reply, 0);
    if (!head_ || (values_follow_ && taken_ < hkls_.num_reflections()) || !is_reply_end(rest))
      return std::nullopt;
    return head_;
  }

 private:
  // The begin, the tag and the result; `at` is then where the values begin.
  bool take_head(const std::string& reply, std::size_t& at) {
    reply_reader r(reply, 0);
    uint32_t begin = reply_begin, tag;
    mtz_read_outcome result;
    uint64_t checksum = 0;
    if ((!after_description_ && !r.get(begin)) || begin != reply_begin || !r.get(tag) ||
        tag != result_tag || !read_result(r, result))
      return false;
    values_follow_ = result.status == mtz_read_status::read;
    if (values_follow_ && after_description_ && !r.get(checksum))
      return false;
    at = reply.size() - r.left();
    head_ = result;
    if (values_follow_)
      fsigf_.init(hkls_, hkls_.cell());
    if (values_follow_ && after_description_ && checksum != index_checksum(hkls_))
      head_ = {mtz_read_status::cannot_read,
               "the reflection list made here from the file's header is not the one read"};
    return true;
  }

  const clipper::HKL_info& hkls_;
  vunek_fsigf_data& fsigf_;
  const bool after_description_;
  std::optional<mtz_read_outcome> head_;
  bool values_follow_ = false;
  int taken_ = 0;
};

// The first child's reply, taken as it arrives: the list is made here as soon as the
// header's description is whole, while the child ends or reads on; the values of a child
// that reads on follow.
class first_reply {
 public:
  first_reply(clipper::HKL_info& hkls, vunek_fsigf_data& fsigf)
      : hkls_(hkls), values_(hkls, fsigf, true) {}

  void take(std::string& reply) {
    if (!described_ && !take_description(reply))
      return;
    // no list was made from a description that failed: its values are not taken
    if (reads_on_ && described_->status == mtz_read_status::read)
      values_.take(reply);
  }

  // Once the child has ended; nothing when the reply is incomplete or malformed.
  std::optional<mtz_read_outcome> outcome(std::string& reply) {
    take(reply);
    if (!described_ || described_->status != mtz_read_status::read)
      return described_;
    if (reads_on_)
      return values_.outcome(reply);
    reply_reader rest(reply, 0);
    return is_reply_end(rest) ? described_ : std::nullopt;
  }

  bool child_read_on() const { return reads_on_; }

 private:
  // The description and the list made from it, or the child's failure before it.
  bool take_description(std::string& reply) {
    reply_reader r(reply, 0);
    uint32_t begin, tag;
    mtz_read_outcome outcome;
    if (!r.get(begin) || begin != reply_begin || !r.get(tag))
      return false;
    const bool whole = tag == list_tag ? read_description(r, hkls_, outcome, reads_on_)
                                       // the values of a read follow a description
                                       : tag == result_tag && read_result(r, outcome) &&
                                             outcome.status != mtz_read_status::read;
    if (!whole)
      return false;
    reply.erase(0, reply.size() - r.left());
    described_ = outcome;
    return true;
  }

  clipper::HKL_info& hkls_;
  data_reply values_;
  std::optional<mtz_read_outcome> described_;
  bool reads_on_ = false;
};

// A signal of libccp4, "mtz:Read failed (Error)", as "the MTZ library: Read failed".
std::string plain_signal(std::string line) {
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos && line.find(' ') > colon)
    line.erase(0, colon + 1);
  const std::size_t level = line.rfind(" (");
  if (level != std::string::npos && line.back() == ')')
    line.erase(level);
  return "the MTZ library: " + line;
}

// The libraries' last word: the last signal of libccp4, else the last line printed.
std::string library_diagnostic(const std::string& diagnostics) {
  const std::size_t signal = diagnostics.rfind(library_signal_mark);
  std::string line;
  if (signal != std::string::npos) {
    const std::size_t from = signal + std::strlen(library_signal_mark);
    line = plain_signal(diagnostics.substr(from, diagnostics.find('\n', from) - from));
  } else {
    const std::size_t last = diagnostics.find_last_not_of("\n ");
    if (last == std::string::npos)
      return "";
    const std::size_t start = diagnostics.rfind('\n', last);
    line = diagnostics.substr(start == std::string::npos ? 0 : start + 1,
                              last - (start == std::string::npos ? 0 : start + 1) + 1);
  }
  return one_line(line.substr(0, max_reason_length));
}

// The first signal of an error in what libccp4 printed, as "the MTZ library: End of File";
// empty when there is none.
std::string failure_signalled(const std::string& printed) {
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, std::strlen(signal_start), signal_start) != 0)
      continue;
    for (const char* level : failure_levels) {
      const std::size_t at = line.find(level);
      if (at == std::string::npos)
        continue;
      line = line.substr(0, at + std::strlen(level)).substr(std::strlen(signal_start));
      if (line.compare(0, std::strlen(library_signal_mark), library_signal_mark) == 0)
        line.erase(0, std::strlen(library_signal_mark));
      return plain_signal(line);
    }
  }
  return "";
}

std::string said(const std::string& diagnostics) {
  const std::string last = library_diagnostic(diagnostics);
  return last.empty() ? "" : "; it said: " + last;
}

std::string how_child_ended(const child_outcome& end, const std::string& file, int time_limit) {
  if (!end.started)
    return "cannot start the process that reads " + file + ": " + std::strerror(end.start_errno);
  if (end.timed_out)
    return "reading " + file + " took longer than " + std::to_string(time_limit) +
           " s; the MTZ library was stopped";
  if (end.endless_diagnostics)
    return "the MTZ library repeated its diagnostics without end reading " + file +
           "; it was stopped" + said(end.diagnostics);
  if (end.deadlocked)
    return "the MTZ library hung reading " + file + ", waiting for itself; it was stopped";
  if (WIFSIGNALED(end.wait_status))
    return "the MTZ library crashed (signal " + std::to_string(WTERMSIG(end.wait_status)) + ", " +
           strsignal(WTERMSIG(end.wait_status)) + ") reading " + file + said(end.diagnostics);
  if (WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) != 0)
    return "the MTZ library ended its process (exit status " +
           std::to_string(WEXITSTATUS(end.wait_status)) + ") reading " + file +
           said(end.diagnostics);
  return "the process reading " + file + " gave no complete reply" + said(end.diagnostics);
}

// Whether the child could not be started for want of memory, or ended as libccp4 does when
// one of the allocations it checks fails ("Failure in ccp4_utils_malloc: Cannot allocate
// memory", then abort).
bool ran_out_of_memory(const child_outcome& end) {
  if (!end.started)
    return end.start_errno == ENOMEM;
  const std::string last = library_diagnostic(end.diagnostics);
  const std::string no_memory = std::strerror(ENOMEM);
  return last.size() >= no_memory.size() &&
         last.compare(last.size() - no_memory.size(), no_memory.size(), no_memory) == 0;
}

// libccp4 writes its warnings on both streams, which the child joins: each line once.
std::string distinct_lines(const std::string& text) {
  std::set<std::string> seen;
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.empty() || seen.insert(line).second)
      kept += line + "\n";
  return kept;
}

int reading_time_limit(long long bytes) {
  return base_time_limit_seconds + static_cast<int>(bytes / bytes_per_extra_second);
}

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  return "a special file";
}

// What tells one state of a file from another: a file replaced, rewritten or cut short
// differs in one of these.
struct file_identity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  bool operator==(const file_identity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

// The MTZ file as this process opened it. The children open it again through the
// descriptor's /proc name, so that the file whose header was read is the one whose values
// are read, whatever the name comes to stand for meanwhile.
class opened_mtz_file {
 public:
  explicit opened_mtz_file(const std::string& name) : target_(mtz_path_read(name)) {
    // no blocking on a FIFO without a writer: it is refused below
    fd_ = open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~opened_mtz_file() {
    if (fd_ >= 0)
      close(fd_);
  }
  opened_mtz_file(const opened_mtz_file&) = delete;
  opened_mtz_file& operator=(const opened_mtz_file&) = delete;

  // False, with the system's reason, for a file that cannot be read as an MTZ file must be:
  // its header lies at its end, so it must be a regular file.
  bool readable(std::string& why) {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      why = target_ + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = target_ + ": " + kind_of_file(st.st_mode) + ", not a regular file";
      return false;
    }
    opened_as_ = identity(st);
    return true;
  }
  bool unchanged() const {
    struct stat st;
    return fstat(fd_, &st) == 0 && identity(st) == opened_as_;
  }
  std::string path_for_children() const { return "/proc/self/fd/" + std::to_string(fd_); }
  long long bytes() const { return opened_as_.size; }

 private:
  static file_identity identity(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }

  std::string target_;
  int fd_ = -1;
  file_identity opened_as_ = {};
};

}  // namespace

std::string mtz_path_read(const std::string& name) {
  const char* logical = std::getenv(name.c_str());
  return logical ? logical : name;
}

namespace {

// One child's reply, decoded by `decode`; after a read, `diagnostics` holds what the child
// printed.
mtz_read_outcome run_reading_child(
    const std::string& file, long long bytes, const std::function<void(reply_stream&)>& calls,
    const std::function<void(std::string&)>& on_reply,
    const std::function<std::optional<mtz_read_outcome>(std::string&)>& decode,
    std::string& diagnostics) {
  const int time_limit = reading_time_limit(bytes);
  child_outcome end = run_in_child([&](int fd) { send_reply(fd, file, calls); }, time_limit, on_reply);
  // What the child printed from the mark on is what it printed while reading the values.
  const std::size_t values_printed_from = end.diagnostics.find(values_read_mark);
  if (values_printed_from != std::string::npos)
    end.diagnostics.erase(values_printed_from, std::strlen(values_read_mark));
  // The result is sent only once every library call has returned, so a complete reply holds
  // even when the child's end is odd (valgrind reporting a leak of libccp4 in it, say).
  std::optional<mtz_read_outcome> outcome = end.stopped() ? std::nullopt : decode(end.reply);
  if (!outcome)
    return {ran_out_of_memory(end) ? mtz_read_status::out_of_memory : mtz_read_status::cannot_read,
            how_child_ended(end, file, time_limit)};
  if (outcome->status == mtz_read_status::read) {
    const std::string failure = values_printed_from == std::string::npos
                                    ? ""
                                    : failure_signalled(end.diagnostics.substr(values_printed_from));
    if (!failure.empty())
      return {mtz_read_status::cannot_read, file + ": " + failure};
    diagnostics = distinct_lines(end.diagnostics);
  } else if (outcome->reason.empty()) {
    const std::string last = library_diagnostic(end.diagnostics);
    outcome->reason = file + ": " + (last.empty() ? "not a file the MTZ library can read" : last);
  }
  return *outcome;
}

}  // namespace

// The first child reads the header, from which this process lists the indices. A file of
// few reflections that child lists and reads on its own, at the same time. For a larger
// one, where Clipper's listing is the dearest part of the reading, a second child inherits
// this process's list and reads the reflections into it.
mtz_read_outcome read_fsigf_in_child(const std::string& file, const mtz_columns& columns,
                                     clipper::HKL_info& hkls, vunek_fsigf_data& fsigf) {
  opened_mtz_file source(file);
  std::string why;
  if (!source.readable(why))
    return {mtz_read_status::cannot_read, why};
  const std::string path = source.path_for_children();
  // Both children print the same warnings on opening the file: the reader's are told.
  std::string diagnostics;
  first_reply first(hkls, fsigf);
  mtz_read_outcome read = run_reading_child(
      file, source.bytes(), [&](reply_stream& out) { describe(out, file, path, columns); },
      [&](std::string& reply) { first.take(reply); },
      [&](std::string& reply) { return first.outcome(reply); }, diagnostics);
  if (read.status == mtz_read_status::read && !first.child_read_on()) {
    data_reply values(hkls, fsigf, false);
    read = run_reading_child(
        file, source.bytes(), [&](reply_stream& out) { read_data(out, file, path, columns, hkls); },
        [&](std::string& reply) { values.take(reply); },
        [&](std::string& reply) { return values.outcome(reply); }, diagnostics);
  }
  if (read.status == mtz_read_status::read && !source.unchanged())
    read = {mtz_read_status::cannot_read, file + changed_while_read};
  if (read.status == mtz_read_status::read)
    std::fputs(diagnostics.c_str(), stderr);
  return read;
}
