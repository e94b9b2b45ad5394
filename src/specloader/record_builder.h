// Building the document records straight from the reader's events (the JSON fast
// path's or libyaml's, in pruned reading): no tree is built and no decoding pass
// runs, which for the largest documents is most of the reading time and memory.
//
// The builder only handles what decodes plainly. It declines (a false return, with
// declined() set) wherever the decoder would have more to say: a value of a type
// its field does not take, two members that name one field under case folding
// (the decoder keeps the last in byte-wise order), a repeated key, a record mapping
// with many members. The caller then reads the tree and decodes it, and that
// result, or its error, stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "specloader/document.h"
#include "specloader/record_fields.h"

namespace specloader {

// Not thread-safe: one builder per reading.
class RecordBuilder {
 public:
  // The key of the next member of the innermost record or map, and for a record
  // the member's position in its field table (fieldIndex), or -1.
  bool key(std::string_view key, int field);
  // What a scalar value is, as the reader classified it.
  enum class Scalar : std::uint8_t { kNull, kText, kTrue, kFalse, kOther };
  // A scalar value of the given kind in the innermost record, map or list.
  bool scalar(Kind kind, Scalar type, std::string_view text);
  // A mapping or sequence of the given kind starts in the innermost record, map or
  // list (or is the document itself); close() ends it.
  bool open(Kind kind, bool isMap);
  void close();
  // Whether the member now being read takes raw-JSON text; false declines. Its text
  // is then given to rawText.
  bool rawField();
  void rawText(std::string_view text);
  // True once the builder has declined the document.
  bool declined() const { return declined_; }
  document& result() { return doc_; }

 private:
  // An open record, map or list and the member it is reading.
  struct Frame {
    Kind kind = Kind::kDoc;
    bool tags = false;        // kFull: the operation's tag list
    void* record = nullptr;   // the record, map or list the node fills
    int field = -1;           // records: the field the current member fills, or -1
    std::uint32_t seen = 0;   // records: the fields filled so far
    void* member = nullptr;   // maps: the entry the current member fills
    // Parameter lists: the elements read so far, which the list gets when it ends.
    // Kept with its storage when the frame is reused.
    std::vector<parameter> params;
    std::uint32_t members = 0;  // records, statuses and answer types: the members so far
    // Records: the keys of the members it does not read, for repeats, as spans of
    // keyText; statuses and answer types: every key.
    std::string keyText;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
  };

  // Checks a key the frame keeps no field or entry for against the earlier ones
  // (it repeats only in the same text); false, declining, on a repeat.
  bool unseenKey(Frame& f, std::string_view key);
  std::string* rawTextField();
  sharedText* sharedRawField();
  bool decline() {
    declined_ = true;
    return false;
  }
  Frame& top() { return stack_[depth_ - 1]; }
  Frame& push(Kind kind, void* record);

  document doc_;
  textPool texts_;
  // Frames are reused as the reading goes up and down, keeping their key lists.
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  bool declined_ = false;
  // The successful answer being read and its status (see key).
  response pending_;
  std::string pendingStatus_;
};

}  // namespace specloader
