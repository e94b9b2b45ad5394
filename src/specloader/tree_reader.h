// Reading YAML events (from libyaml or the JSON fast path) into a JSON tree: anchors
// and aliases, raw-JSON texts, and the pruning that builds only what the document
// records read. The tree is built with an explicit stack, so that deep nesting
// cannot exhaust the call stack.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/text.h"
#include "specloader/json_events.h"
#include "specloader/record_builder.h"
#include "specloader/record_fields.h"

namespace specloader {

// Reads the first document of a YAML stream into a JSON tree. Pruned reading gives up
// on the first anchor or alias (bailedOut()); the full reading handles them. Given a
// record builder, pruned reading builds the document records instead of the tree, and
// root() stays null.
// Not thread-safe: one reader per reading.
class TreeReader {
 public:
  explicit TreeReader(bool pruned, RecordBuilder* records = nullptr) : pruned_(pruned), records_(records) {
    yaml_parser_initialize(&parser_);
  }
  ~TreeReader() { yaml_parser_delete(&parser_); }
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  // False on a reading error, with error() telling why, or on bailing out.
  bool read(std::string_view data);
  // The JSON fast path: true when it read the whole of data by itself. False means
  // it declined; the reader is then spent and the bytes go to a fresh one's read().
  // With more set, the bytes still arrive after data: see JSONScanner::More.
  bool readJSON(std::string_view data, const unsigned char* (*more)(void*, const unsigned char*) = nullptr,
                void* source = nullptr);
  // The block-YAML fast path (yaml_events.h), declining as readJSON does.
  bool readYAML(std::string_view data);
  bool bailedOut() const { return bailed_; }
  const std::string& error() const { return err_; }
  // Why the tree cannot be written as JSON (a non-string key, NaN or an infinity);
  // empty when it can.
  const std::string& unwritable() const { return unwritable_; }
  common::Json& root() { return root_; }

 private:
  // One member of a mapping written as raw JSON (or, when skipped, only its key).
  struct RawMember {
    std::size_t keyAt = 0;  // the key's text in keys_
    std::size_t keySize = 0;
    std::size_t begin = 0;  // the member's "key":value text in the raw buffer
    std::size_t end = 0;
    std::size_t line = 0;
  };

  // An open sequence or mapping.
  struct Frame {
    common::Json* node = nullptr;  // tree kinds: the container; kRaw: where the text goes at the end
    bool rawRecord = false;  // kRaw built into the records: the text goes to them at the end
    Kind kind = Kind::kFull;
    bool isMap = false;
    bool haveKey = false;
    bool first = true;  // kRaw sequences: no element written yet
    std::string key;          // tree building: the member's key
    Kind next = Kind::kSkip;  // mappings: the kind of the member's value
    yaml_mark_t keyMark{};
    std::string anchor;
    std::size_t nodesAtStart = 0;
    std::size_t bytesAtStart = 0;
    std::size_t rawStart = 0;
    std::vector<RawMember> members;  // kRaw and kSkip mappings
    std::size_t keysStart = 0;       // the size of keys_ when the node began
  };

  // A node an anchor names, as aliases copy it.
  struct Anchor {
    common::Json value;
    bool scalar = false;
    std::string keyText;  // scalars: the text the node has as a mapping key
    std::size_t nodes = 1;
    std::size_t bytes = 0;  // scalar and key text inside it
  };

  bool handleNode(yaml_event_t& ev, yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style);
  bool handle(const yaml_event_t& ev);
  bool scalar(const yaml_event_t& ev);
  bool key(const yaml_event_t& ev, std::string_view text, bool& isString);
  bool alias(const yaml_event_t& ev);
  bool open(const yaml_event_t& ev, bool isMap, const yaml_char_t* anchor);
  bool close();
  bool closeRawMap(Frame& f);
  void addMember(Frame& f, std::string_view key, std::size_t line);
  bool sortMembers(Frame& f);
  bool classify(const yaml_event_t& ev, std::string_view text, std::optional<common::Json>& nonString);
  Kind nextKind() const;
  void rawSeparator();
  void valueDone();
  common::Json* place(common::Json&& v);
  bool placeRecord(bool built);
  bool charge(std::size_t nodes, std::size_t bytes, const yaml_mark_t& mark);
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool bailOut() {
    bailed_ = true;
    return false;
  }
  bool duplicate(std::size_t line, std::string_view key) {
    return fail("yaml: line " + std::to_string(line + 1) + ": mapping key " + common::quote(key) + " already defined");
  }
  bool parserError();
  void noteUnwritable(std::string why) {
    if (unwritable_.empty()) unwritable_ = std::move(why);
  }
  Frame* top() { return stack_.empty() ? nullptr : &stack_.back(); }
  bool expectingKey() const { return !stack_.empty() && stack_.back().isMap && !stack_.back().haveKey; }

  const bool pruned_;
  RecordBuilder* const records_;
  yaml_parser_t parser_;
  common::Json root_;
  std::vector<Frame> stack_;
  // Member lists of closed raw and skipped mappings, kept for the next ones: most
  // mappings are small and short-lived, and their lists would otherwise be allocated
  // and grown again every time.
  std::vector<std::vector<RawMember>> spareMembers_;
  std::string raw_;  // the raw-JSON text being written
  std::string sortedText_;  // closeRawMap's buffer for a mapping's members in order
  // The member keys of the open raw and skipped mappings, outermost first; each
  // mapping's are dropped when it ends.
  std::string keys_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, int> openAnchors_;
  std::size_t nodes_ = 0;   // nodes in the tree, copies included
  std::size_t direct_ = 0;  // nodes the document spells out
  std::size_t copied_ = 0;  // nodes copied for anchors and aliases
  std::size_t bytes_ = 0;         // scalar and key text in the tree, copies included
  std::size_t directBytes_ = 0;   // scalar and key text the document spells out
  std::size_t copiedBytes_ = 0;   // scalar and key text copied for anchors and aliases
  bool bailed_ = false;
  std::string err_;
  std::string unwritable_;
  CopyRoom copy_;  // the JSON fast path's collections read whole
};

// Reads data into reader's tree; the error carries its outer message ("parse spec"
// for reading errors, "normalize spec" for a tree that cannot be written as JSON).
common::Result<void> readTree(std::string_view data, TreeReader& reader);

}  // namespace specloader
