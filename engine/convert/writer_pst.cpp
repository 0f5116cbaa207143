// PST: one Unicode personal folders file per mailbox (or several parts with
// --split-resultant-pst true --max-pst-size <MB>): messages and folders as
// nodes of a pst::File (pst_file.h), which writes them front to back. Each
// message's node goes out as it comes and its row into its folder's contents
// table; only the current folder's row ids and open heap page stay in memory.
// Closing a part writes the store, the folders and their tables, then the file
// closes and is renamed.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "convert/mapi_props.h"
#include "convert/pst_file.h"
#include "convert/format_writer.h"
#include "mail/mime_summary.h"

namespace tamlo::convert {
namespace {

using namespace pst;
using nlohmann::json;

constexpr std::uint32_t kNidStore = 0x21, kNidNameMap = 0x61, kNidRoot = 0x122;
constexpr std::uint32_t kNidHierarchyTemplate = 0x60D, kNidContentsTemplate = 0x60E, kNidAssocTemplate = 0x60F;
constexpr std::uint32_t kNidAttachmentTable = 0x671, kNidRecipientTable = 0x692;
constexpr std::size_t kMaxTableText = 255;            // UTF-16 units of text kept in contents rows

const std::vector<std::uint32_t> kHierarchyColumns = {0x3001001F, 0x36020003, 0x36030003, 0x360A000B,
                                                      0x3613001F, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kContentsColumns = {0x00170003, 0x001A001F, 0x0037001F, 0x00390040, 0x0042001F,
                                                     0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003,
                                                     0x30080040, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAssocColumns = {0x001A001F, 0x30080040, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kRecipientColumns = {0x0C150003, 0x0FFE0003, 0x30000003, 0x3001001F, 0x3002001F,
                                                      0x3003001F, 0x39000003, 0x39FE001F, 0x3A20001F, 0x5FF6001F,
                                                      0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003, 0x3707001F,
                                                       0x370B0003, 0x67F20003, 0x67F30003};

Value text_value(std::uint32_t id, std::string_view utf8) {
  Value v;
  v.tag = id << 16 | 0x001F;
  v.data = mapi::utf16le(utf8);
  return v;
}
Value int_value(std::uint32_t id, std::uint32_t n) {
  Value v;
  v.tag = id << 16 | 0x0003;
  v.fixed = n;
  return v;
}
Value bool_value(std::uint32_t id, bool b) {
  Value v;
  v.tag = id << 16 | 0x000B;
  v.fixed = b ? 1 : 0;
  return v;
}
Value binary_value(std::uint32_t id, std::string bytes) {
  Value v;
  v.tag = id << 16 | 0x0102;
  v.data = std::move(bytes);
  return v;
}

// A list's values for writing, their bytes moved out of the list (bodies and attachments
// are held once); a long body left in its part is converted to UTF-16 as it is written.
std::vector<Value> take_values(mapi::PropertyList& list) {
  std::vector<Value> out;
  for (mapi::Property& p : list.release()) {
    Value v;
    v.tag = p.tag;
    v.fixed = p.value;
    if (!p.by_reference) {
      v.data = std::move(p.data);
    } else if (GMimePart* part = p.part) {
      v.produce = [part](const std::function<void(std::string_view)>& out) {
        mapi::Utf16Pieces text(out);
        read_part_text(part, [&text](std::string_view piece) {
          text.add(piece);
          return true;
        });
        text.finish();
      };
    } else if (p.type() == mapi::kUnicode) {
      v.data = mapi::utf16le(p.source);
    } else {
      v.data = std::string(p.source);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Row ids as runs (first, step, count): a folder's messages have evenly spaced ids.
json id_runs(const std::vector<std::uint32_t>& ids) {
  json runs = json::array();
  std::size_t i = 0;
  while (i < ids.size()) {
    std::size_t j = i + 1;
    std::int64_t step = j < ids.size() ? static_cast<std::int64_t>(ids[j]) - ids[i] : 0;
    while (j < ids.size() && static_cast<std::int64_t>(ids[j]) - ids[j - 1] == step) ++j;
    runs.push_back({ids[i], step, j - i});
    i = j;
  }
  return runs;
}
std::vector<std::uint32_t> from_runs(const json& runs) {
  std::vector<std::uint32_t> ids;
  for (auto& r : runs) {
    std::int64_t first = r[0].get<std::int64_t>(), step = r[1].get<std::int64_t>();
    std::size_t count = r[2].get<std::size_t>();
    for (std::size_t k = 0; k < count; ++k) ids.push_back(static_cast<std::uint32_t>(first + step * static_cast<std::int64_t>(k)));
  }
  return ids;
}

// A folder as one part holds it.
struct PartFolder {
  std::string id, name;
  std::uint32_t nid = 0, parent = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> children;  // indexes into the part's folders
  bool contents_written = false;
};


std::string entry_id(const std::string& uid, std::uint32_t nid) {
  std::string e(4, '\0');
  e += uid;
  put32(e, nid);
  return e;
}

std::string truncated_utf16(const std::string& s) {
  return s.size() > kMaxTableText * 2 ? s.substr(0, kMaxTableText * 2) : s;
}

class PstWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".pst"; }
  // A longer plain body is read from its part in blocks as it is written, never held whole.
  std::uint64_t long_text_limit() const override { return 1u << 20; }

  bool begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) override {
    known_[folder.id] = folder;
    current_ = folder.id;
    if (!part_ && !open_part(out, folder, error)) return false;
    return enter_folder(folder.id);
  }

  // On workers a message is parsed and its node recorded (its properties,
  // tables, bodies and blocks); the part takes it in message order. On the
  // converter's thread it is written straight into the part, its long body in
  // blocks as it is read. Attachments saved beside the PST keep the run on one
  // thread: their names are taken in message order.
  bool writes_on_workers(const ConvertOptions& options, bool&) const override {
    return !options.save_attachments_separately;
  }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    if (out.defers_message_order()) {
      auto message = std::make_shared<Recorded>();
      std::tie(message->data, message->sub) = write_node(m, message->record, message->row);
      const FolderInfo* in = &folder;
      return out.in_message_order([this, message, in](OutputContext& out) {
        bool oversize = false;
        return append(
            [&message](File& p, std::vector<Value>& row) {
              const std::vector<std::uint64_t> ids = message->record.write_into(p);
              row = message->row;
              return std::pair(ids[message->data], ids[message->sub]);
            },
            *in, out, oversize);
      });
    }
    bool oversize = false;
    WriteOutcome outcome =
        append([&m](File& p, std::vector<Value>& row) { return write_node(m, p, row); }, folder, out, oversize);
    if (!outcome.converted()) return outcome;
    if (out.options().save_attachments_separately && !m.attachments.empty()) {
      // The message is in the PST either way: a file that cannot be saved is a warning.
      std::string why;
      out.save_attachments(m, folder.relative_dir, out.message_stem(m), why);
      if (!why.empty() && !oversize) outcome = WriteOutcome::written(std::move(why));
    }
    return outcome;
  }

  bool end_folder(const FolderInfo& folder, OutputContext&, std::string&) override {
    if (part_ && contents_) close_contents();
    (void)folder;
    return true;
  }

  bool finish(OutputContext& out, std::string& error) override {
    if (!part_) return commit_pending(out, error);
    if (contents_) close_contents();
    if (!close_part(error)) return false;
    return commit_pending(out, error);
  }

  bool flush(std::string& error) override {
    if (!part_) return true;
    return part_->flush_buffer(error) && part_->flush_index(error);
  }

  json save_state() const override {
    if (!part_) return nullptr;
    json folders = json::array();
    for (const PartFolder& f : folders_)
      folders.push_back({{"Id", f.id}, {"Name", f.name}, {"Nid", f.nid}, {"Parent", f.parent}, {"Count", f.count},
                         {"Children", f.children}, {"Written", f.contents_written}});
    json known = json::object();
    for (auto& [id, f] : known_)
      known[id] = {{"Name", f.display_name}, {"Dir", f.relative_dir.string()}, {"Count", f.message_count}};
    json pending = json::array();
    for (const auto& p : pending_)
      pending.push_back({p->temp().string(), p->final_path().string(), p->index_temp().string()});
    json s = {{"Part", part_->state()}, {"Pending", pending}, {"PartNumber", part_number_}, {"Folders", folders}, {"Known", known},
              {"Current", current_}, {"InPart", messages_in_part_}, {"Limit", limit_}, {"Stem", stem_},
              {"ForceRoll", force_roll_}};
    if (contents_) {
      TableContext::State t = contents_->state();
      json pages = json::array();
      s["Contents"] = {{"Folder", contents_folder_},
                       {"First", to_text(t.heap.first)},
                       {"FirstAllocs", t.heap.first_allocs},
                       {"Page", to_text(t.heap.current)},
                       {"PageAllocs", t.heap.current_allocs},
                       {"PageIndex", t.heap.current_index},
                       {"Levels", t.heap.levels},
                       {"Rows", to_text(t.row_buffer)},
                       {"RowBlocks", t.row_blocks},
                       {"HeapPages", t.heap_pages},
                       {"HeapSizes", t.heap_sizes},
                       {"RowSizes", t.row_sizes},
                       {"RowIds", id_runs(t.row_ids)}};
    }
    return s;
  }

  bool restore(const json& s, OutputContext& out, std::string& error) override {
    if (!s.is_object()) return true;
    try {
      part_ = std::make_unique<File>();
      if (!part_->restore(out, s.at("Part"), error)) return false;
      part_number_ = s.at("PartNumber").get<int>();
      for (auto& p : s.at("Pending")) {
        pending_.push_back(std::make_unique<File>());
        pending_.back()->set_names(p[0].get<std::string>(), p[1].get<std::string>(), p[2].get<std::string>());
      }
      limit_ = s.at("Limit").get<std::uint64_t>();
      stem_ = s.at("Stem").get<std::string>();
      current_ = s.at("Current").get<std::string>();
      messages_in_part_ = s.at("InPart").get<std::uint64_t>();
      force_roll_ = s.at("ForceRoll").get<bool>();
      for (auto& [id, f] : s.at("Known").items()) {
        FolderInfo info;
        info.id = id;
        info.display_name = f.at("Name").get<std::string>();
        info.relative_dir = f.at("Dir").get<std::string>();
        info.message_count = f.at("Count").get<std::int64_t>();
        known_[id] = info;
      }
      for (auto& f : s.at("Folders")) {
        PartFolder p;
        p.id = f.at("Id");
        p.name = f.at("Name");
        p.nid = f.at("Nid");
        p.parent = f.at("Parent");
        p.count = f.at("Count");
        p.children = f.at("Children").get<std::vector<std::uint32_t>>();
        p.contents_written = f.at("Written");
        folder_index_[p.id] = folders_.size();
        folders_.push_back(std::move(p));
      }
      if (s.contains("Contents")) {
        const json& c = s.at("Contents");
        contents_folder_ = c.at("Folder").get<std::size_t>();
        part_->reset_subnode_ids();
        contents_ = std::make_unique<TableContext>(kContentsColumns, *part_, true);
        TableContext::State t;
        t.heap.first = from_text(c.at("First"));
        t.heap.first_allocs = c.at("FirstAllocs").get<std::vector<std::uint16_t>>();
        t.heap.current = from_text(c.at("Page"));
        t.heap.current_allocs = c.at("PageAllocs").get<std::vector<std::uint16_t>>();
        t.heap.current_index = c.at("PageIndex").get<std::size_t>();
        t.heap.levels = c.at("Levels").get<std::vector<std::uint8_t>>();
        t.row_buffer = from_text(c.at("Rows"));
        t.row_blocks = c.at("RowBlocks").get<std::vector<std::uint64_t>>();
        t.heap_pages = c.at("HeapPages").get<std::vector<std::uint64_t>>();
        t.heap_sizes = c.at("HeapSizes").get<std::vector<std::uint32_t>>();
        t.row_ids = from_runs(c.at("RowIds"));
        t.row_sizes = c.at("RowSizes").get<std::vector<std::uint32_t>>();
        contents_->restore(t);
      }
    } catch (const std::exception& e) {
      error = std::string("Cannot continue the PST: ") + e.what();
      return false;
    }
    return true;
  }

  void abandon(OutputContext& out) override {
    if (part_) part_->drop(out);
    part_.reset();
    for (auto& p : pending_) p->drop(out);
    pending_.clear();
  }

 private:
  bool open_part(OutputContext& out, const FolderInfo& folder, std::string& error) {
    if (stem_.empty()) {
      auto first = folder.relative_dir.begin();
      stem_ = first == folder.relative_dir.end() ? std::string("Mailbox") : first->string();
      const json& raw = out.options().raw;
      if (raw.value("split-resultant-pst", "") == "true") {
        std::string mb = raw.value("max-pst-size", "");
        char* end = nullptr;
        unsigned long long n = std::strtoull(mb.c_str(), &end, 10);
        if (!mb.empty() && end && *end == '\0' && n > 0) limit_ = n * 1024ull * 1024ull;
      }
    }
    ++part_number_;
    fs::path path = out.unique_path(fs::path(), stem_, ".pst");
    std::string name = part_number_ == 1 ? stem_ : stem_ + " (" + std::to_string(part_number_) + ")";
    part_ = std::make_unique<File>();
    if (!part_->open(out, path, name, error)) return false;
    folders_.clear();
    folder_index_.clear();
    messages_in_part_ = 0;
    // The IPM subtree is the part's first folder.
    PartFolder top;
    top.id = "";
    top.name = "Top of Personal Folders";
    top.nid = part_->new_folder_nid();
    top.parent = kNidRoot;
    folder_index_[top.id] = 0;
    folders_.push_back(top);
    return true;
  }

  // Creates the folder (and any folder above it that the part lacks) and starts its contents table.
  bool enter_folder(const std::string& id) {
    std::size_t index = ensure_folder(id);
    if (contents_ && contents_folder_ == index) return true;
    if (contents_) close_contents();
    part_->reset_subnode_ids();
    contents_ = std::make_unique<TableContext>(kContentsColumns, *part_, true);
    contents_folder_ = index;
    return true;
  }

  std::size_t ensure_folder(const std::string& id) {
    auto it = folder_index_.find(id);
    if (it != folder_index_.end()) return it->second;
    std::size_t slash = id.rfind('/');
    std::size_t parent = slash == std::string::npos ? 0 : ensure_folder(id.substr(0, slash));
    PartFolder f;
    f.id = id;
    auto k = known_.find(id);
    if (k != known_.end()) {
      f.name = k->second.display_name;
    } else {
      // A folder without messages of its own: its name from a known descendant's path.
      std::size_t depth = static_cast<std::size_t>(std::count(id.begin(), id.end(), '/'));
      for (auto& [kid, info] : known_) {
        if (kid.rfind(id + "/", 0) != 0) continue;
        auto c = info.relative_dir.begin();
        for (std::size_t i = 0; i < depth && c != info.relative_dir.end(); ++i) ++c;
        if (c != info.relative_dir.end()) f.name = c->string();
        break;
      }
      if (f.name.empty()) f.name = "Folder";
    }
    f.nid = part_->new_folder_nid();
    f.parent = folders_[parent].nid;
    std::size_t index = folders_.size();
    folders_[parent].children.push_back(static_cast<std::uint32_t>(index));
    folder_index_[id] = index;
    folders_.push_back(std::move(f));
    return index;
  }

  void close_contents() {
    PartFolder& f = folders_[contents_folder_];
    part_->begin_subnodes();
    std::uint64_t data = contents_->finish();
    std::uint64_t sub = part_->end_subnodes();
    part_->add_node((f.nid & ~0x1Fu) | kNidContents, data, sub, 0);
    f.contents_written = true;
    contents_.reset();
  }

  // A message's node recorded on a worker, and its row in the folder's contents
  // table. Holds nothing of the MessageView.
  struct Recorded {
    NodeRecord record;
    std::uint64_t data = 0, sub = 0;  // stand-in ids in `record`
    std::vector<Value> row;
  };

  // Writes a message's node into `p`, a part or a record of one: its properties,
  // recipient and attachment tables and their blocks. Gives the ids of its data
  // and subnodes, and its row for the folder's contents table. Touches nothing
  // of the writer, so a record can be made on any thread.
  template <typename Sink>
  static std::pair<std::uint64_t, std::uint64_t> write_node(const MessageView& m, Sink& p, std::vector<Value>& row) {
    p.begin_subnodes();  // the message's subnodes

    // Attachments: one object each, and their table.
    std::vector<std::pair<std::uint32_t, std::vector<Value>>> attachment_rows;
    const std::vector<mapi::OutlookAttachment> parts = mapi::outlook_attachments(m);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      mapi::PropertyList props = mapi::attachment_properties(parts[i], static_cast<std::uint32_t>(i));
      std::vector<Value> values = take_values(props);
      std::vector<Value> row;
      for (const Value& v : values)
        if (v.tag != 0x37010102) row.push_back(v);
      p.begin_subnodes();
      std::uint64_t data = write_property_context(std::move(values), p);
      std::uint64_t sub = p.end_subnodes();
      std::uint32_t anid = p.add_subnode(data, sub, kNidAttachment);
      attachment_rows.emplace_back(anid, std::move(row));
    }
    if (!attachment_rows.empty()) {
      p.begin_subnodes();
      TableContext table(kAttachmentColumns, p, false);
      for (auto& [anid, row] : attachment_rows) table.add_row(anid, row);
      std::uint64_t data = table.finish();
      std::uint64_t sub = p.end_subnodes();
      p.add_fixed_subnode(kNidAttachmentTable, data, sub);
    }
    // Recipients live in their table's rows.
    {
      std::vector<mapi::PropertyList> recipients = mapi::recipient_properties(m);
      p.begin_subnodes();
      TableContext table(kRecipientColumns, p, false);
      for (std::size_t i = 0; i < recipients.size(); ++i) {
        std::optional<Value> display;
        if (const mapi::Property* name = recipients[i].find(0x3001001F)) {
          display.emplace();
          display->tag = 0x5FF6001F;
          display->data = name->data;
        }
        std::vector<Value> row = take_values(recipients[i]);
        if (display) row.push_back(std::move(*display));
        table.add_row(static_cast<std::uint32_t>(i), row);
      }
      std::uint64_t data = table.finish();
      std::uint64_t sub = p.end_subnodes();
      p.add_fixed_subnode(kNidRecipientTable, data, sub);
    }
    mapi::PropertyList props = mapi::message_properties(m, true);
    std::vector<Value> values = take_values(props);
    row.clear();
    for (const Value& v : values) {
      if (!std::binary_search(kContentsColumns.begin(), kContentsColumns.end(), v.tag)) continue;
      Value c;
      c.tag = v.tag;
      c.fixed = v.fixed;
      if (is_variable_type(c.type())) c.data = truncated_utf16(v.data);
      row.push_back(std::move(c));
    }
    std::uint64_t data = write_property_context(std::move(values), p);
    std::uint64_t sub = p.end_subnodes();
    return {data, sub};
  }

  // How a message's node gets into the part: written there, or made from its
  // record. Gives its ids and its contents row as write_node() does.
  using NodeWriter = std::function<std::pair<std::uint64_t, std::uint64_t>(File&, std::vector<Value>& row)>;

  // Writes a message into the part, in message order: a part too full for it is
  // closed first when there is a size limit. `oversize`: it went alone into a
  // part over the limit.
  WriteOutcome append(const NodeWriter& node, const FolderInfo& folder, OutputContext& out, bool& oversize) {
    std::string error;
    if (!part_) {
      known_[folder.id] = folder;
      current_ = folder.id;
      if (!open_part(out, folder, error) || !enter_folder(folder.id)) return WriteOutcome::fatal(std::move(error));
    }
    if (limit_) {
      // A dry run of the message gives its size; a part that cannot take it and
      // still close under the limit is closed first.
      part_->begin_measure();
      write_one(node, true);
      std::uint64_t size = part_->end_measure();
      auto fits = [&] {
        std::uint64_t end = File::usable_end(limit_);
        std::uint64_t need = part_->eof() + size + part_->closing_estimate(folders_.size(), contents_ ? contents_->rows() + 1 : 1);
        return need <= end;
      };
      if (messages_in_part_ > 0 && (force_roll_ || !fits())) {
        force_roll_ = false;
        if (!roll(out, error)) return WriteOutcome::fatal(std::move(error));
      }
      oversize = !fits();
    }
    write_one(node, false);
    if (part_->failed()) return WriteOutcome::fatal(part_->write_error());
    ++messages_in_part_;
    if (oversize) {
      // Written all the same, alone in its part: counted, and named in Errors.
      force_roll_ = true;
      return WriteOutcome::written("The message is larger than the PST size limit and was written alone into " +
                                   part_->final_path().string());
    }
    return WriteOutcome::written();
  }

  // Writes one message's node and row, or with `measure` only counts what it
  // would write.
  void write_one(const NodeWriter& node, bool measure) {
    File& p = *part_;
    PartFolder& folder = folders_[contents_folder_];
    std::uint32_t nid = p.new_message_nid();
    p.reset_subnode_ids();
    std::vector<Value> row;
    const auto [data, sub] = node(p, row);
    if (measure) return;
    p.add_node(nid, data, sub, folder.nid);
    contents_->add_row(nid, row);
    ++folder.count;
  }

  bool roll(OutputContext& out, std::string& error) {
    if (contents_) close_contents();
    if (!close_part(error)) return false;
    FolderInfo info = known_.count(current_) ? known_[current_] : FolderInfo{};
    info.id = current_;
    if (!open_part(out, info, error)) return false;
    return enter_folder(current_);
  }

  // Writes the folders and fixed nodes, closes the file and keeps it for renaming.
  bool close_part(std::string& error) {
    File& p = *part_;
    const std::string& uid = p.uid();
    auto node = [&](std::uint32_t nid, std::uint64_t data, std::uint64_t sub, std::uint32_t parent) {
      p.add_node(nid, data, sub, parent);
    };
    auto table = [&](const std::vector<std::uint32_t>& columns,
                     const std::vector<std::pair<std::uint32_t, std::vector<Value>>>& rows, std::uint32_t nid) {
      p.reset_subnode_ids();
      p.begin_subnodes();
      TableContext t(columns, p, false);
      for (auto& [id, values] : rows) t.add_row(id, values);
      std::uint64_t data = t.finish();
      std::uint64_t sub = p.end_subnodes();
      node(nid, data, sub, 0);
    };
    auto pc = [&](std::vector<Value> values, std::uint32_t nid, std::uint32_t parent) {
      p.reset_subnode_ids();
      p.begin_subnodes();
      std::uint64_t data = write_property_context(std::move(values), p);
      std::uint64_t sub = p.end_subnodes();
      node(nid, data, sub, parent);
    };
    auto folder_values = [&](const PartFolder& f, bool with_class) {
      std::vector<Value> v{text_value(0x3001, f.name), int_value(0x3602, f.count), int_value(0x3603, 0),
                           bool_value(0x360A, !f.children.empty())};
      if (with_class) v.push_back(text_value(0x3613, "IPF.Note"));
      return v;
    };
    // The store.
    pc({binary_value(0x0FF9, uid), text_value(0x3001, p.display_name()), int_value(0x340D, 0x00040000),
        int_value(0x35DF, 0x1), binary_value(0x35E0, entry_id(uid, folders_[0].nid)), int_value(0x67FF, 0)},
       kNidStore, 0);
    // The named-property map, with the one name readers expect a map to hold
    // (the account name of the common property set).
    {
      static const unsigned char kCommon[16] = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
      std::string guids(reinterpret_cast<const char*>(kCommon), 16);
      std::string entry;
      put32(entry, 0x8580);
      put16(entry, 3 << 1);  // the first GUID of the stream, a numeric name
      put16(entry, 0);       // property 0x8000
      std::uint32_t bucket = (0x8580u ^ (3u << 1)) % 251;
      pc({int_value(0x0001, 251), binary_value(0x0002, guids), binary_value(0x0003, entry),
          binary_value(0x0004, std::string(4, '\0')),
          binary_value(static_cast<std::uint16_t>(0x1000 + bucket), entry)},
         kNidNameMap, 0);
    }
    // The root folder holds the IPM subtree.
    pc({int_value(0x3602, 0), int_value(0x3603, 0), bool_value(0x360A, true)}, kNidRoot, kNidRoot);
    table(kHierarchyColumns, {{folders_[0].nid, folder_values(folders_[0], false)}}, kNidRoot + 0xB);
    table(kContentsColumns, {}, kNidRoot + 0xC);
    table(kAssocColumns, {}, kNidRoot + 0xD);
    // Templates of the tables.
    table(kHierarchyColumns, {}, kNidHierarchyTemplate);
    table(kContentsColumns, {}, kNidContentsTemplate);
    table(kAssocColumns, {}, kNidAssocTemplate);
    table(kAttachmentColumns, {}, kNidAttachmentTable);
    table(kRecipientColumns, {}, kNidRecipientTable);
    // The folders.
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const PartFolder& f = folders_[i];
      pc(folder_values(f, i != 0), f.nid, f.parent);
      std::vector<std::pair<std::uint32_t, std::vector<Value>>> rows;
      for (std::uint32_t c : f.children) rows.emplace_back(folders_[c].nid, folder_values(folders_[c], true));
      std::uint32_t base = f.nid & ~0x1Fu;
      table(kHierarchyColumns, rows, base | kNidHierarchy);
      if (!f.contents_written) table(kContentsColumns, {}, base | kNidContents);
      table(kAssocColumns, {}, base | kNidAssocContents);
    }
    if (!p.close(error)) return false;
    pending_.push_back(std::move(part_));
    return true;
  }

  bool commit_pending(OutputContext& out, std::string& error) {
    for (auto& p : pending_) {
      if (!out.commit_temp(p->temp(), p->final_path(), error)) return false;
      p->drop_index(out);
    }
    pending_.clear();
    return true;
  }

  std::unique_ptr<File> part_;
  std::vector<std::unique_ptr<File>> pending_;  // closed parts not renamed yet
  int part_number_ = 0;
  std::uint64_t limit_ = 0;
  std::string stem_;
  std::map<std::string, FolderInfo> known_;
  std::string current_;
  std::vector<PartFolder> folders_;
  std::map<std::string, std::size_t> folder_index_;
  std::unique_ptr<TableContext> contents_;
  std::size_t contents_folder_ = 0;
  std::uint64_t messages_in_part_ = 0;
  bool force_roll_ = false;
};

const WriterRegistration registration("PST", [] { return std::make_unique<PstWriter>(); });

}  // namespace
}  // namespace tamlo::convert
