#include "hooks/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fd.h"
#include "base/path.h"
#include "json/json.h"
#include "os/dirs.h"
#include "os/ownfiles.h"

namespace dudave::hooks {

using json::Value;

std::shared_ptr<Store> Store::newStore(const std::string& dir) {
  std::shared_ptr<Store> s(new Store(dir.empty() ? std::string() : joinPath({dir, StoreFile})));
  if (!s->path_.empty()) {
    std::lock_guard lk(s->mu);
    s->load();
  }
  return s;
}

// Lines that writers put in a trimmed file are moved over before it goes.
Store::~Store() { endDrains(); }

uint64_t Store::wallMs() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t Store::genOf(std::string_view src, uint64_t ino) {
  if (ino == 0) return 0;
  std::lock_guard lk(mu);
  if (auto it = recs_.find(src); it != recs_.end() && it->second.ino == ino) return it->second.gen;
  return bumpLocked(src, ino, std::nullopt);
}

uint64_t Store::bumpLocked(std::string_view src, uint64_t ino, std::optional<TrimRec> trim) {
  // 0 would say "no file".
  uint64_t g = std::max<uint64_t>(nowMs(), 1);
  // Generations only grow, even when the clock went back or the file came
  // from a daemon whose clock ran ahead: a reader's (gen, offset) must never
  // name two files. Past the largest number they start again from the
  // clock; a subscriber holding a number larger than the current one is
  // then given the file from its start (Tailer::create).
  if (auto it = recs_.find(src); it != recs_.end() && it->second.gen >= g && it->second.gen != UINT64_MAX)
    g = it->second.gen + 1;
  if (trim) trim->to = g;
  recs_.insert_or_assign(std::string(src), GenRec{ino, g, trim});
  saveLocked();
  return g;
}

namespace {

Status readTrim(const Value& v, std::optional<TrimRec>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a trim");
  TrimRec t;
  for (auto it = v.begin(); it != v.end(); ++it) {
    Status st;
    if (json::keyIs(it.key(), "from")) st = json::readUnsigned(it.value(), t.from);
    else if (json::keyIs(it.key(), "to")) st = json::readUnsigned(it.value(), t.to);
    else if (json::keyIs(it.key(), "size")) st = json::readSigned(it.value(), t.size);
    else if (json::keyIs(it.key(), "cut")) st = json::readSigned(it.value(), t.cut);
    if (!st) return st;
  }
  out = t;
  return {};
}

Status readRec(const Value& v, GenRec& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a record");
  for (auto it = v.begin(); it != v.end(); ++it) {
    Status st;
    if (json::keyIs(it.key(), "ino")) st = json::readUnsigned(it.value(), out.ino);
    else if (json::keyIs(it.key(), "gen")) st = json::readUnsigned(it.value(), out.gen);
    else if (json::keyIs(it.key(), "trim")) st = readTrim(it.value(), out.trim);
    if (!st) return st;
  }
  return {};
}

}  // namespace

void Store::load() {
  auto text = os::readOwnFile(path_, MaxStoreBytes);
  if (!text) return;
  std::map<std::string, GenRec, std::less<>> recs;
  auto v = json::parse(*text);
  if (!v) return;
  if (!v->is_null()) {
    if (!v->is_object()) return;
    for (auto it = v->begin(); it != v->end(); ++it) {
      GenRec r;
      // Half a damaged file is not trusted: a record read before the damage
      // could be older than the one the damage hides.
      if (!readRec(it.value(), r)) return;
      recs[it.key()] = r;
    }
  }
  recs_ = std::move(recs);
}

std::string encodeRecs(const std::map<std::string, GenRec, std::less<>>& recs) {
  Value o = Value::object();
  for (const auto& [src, r] : recs) {
    Value rec = Value::object();
    rec["ino"] = r.ino;
    rec["gen"] = r.gen;
    if (r.trim) {
      Value t = Value::object();
      t["from"] = r.trim->from;
      t["to"] = r.trim->to;
      t["size"] = r.trim->size;
      t["cut"] = r.trim->cut;
      rec["trim"] = std::move(t);
    }
    o[src] = std::move(rec);
  }
  return json::encode(o);
}

void Store::saveLocked() {
  if (path_.empty()) return;
  const std::string text = encodeRecs(recs_);
  if (!os::mkdirAll(dirName(path_), 0700)) return;
  // Only a complete file may take the store's name.
  (void)os::writeOwnFile(path_, text, 0600);
}

std::map<std::string, GenRec, std::less<>> Store::records() {
  std::lock_guard lk(mu);
  return recs_;
}

}  // namespace dudave::hooks
