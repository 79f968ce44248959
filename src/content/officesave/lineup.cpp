#include "content/officesave/lineup.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/utf8.h"
#include "content/officesave/canon.h"

namespace tavmo::officesave {

namespace {

constexpr uint64_t kFNVBasis = 14695981039346656037ULL;
constexpr uint64_t kFNVPrime = 1099511628211ULL;

bool numberish(char c) { return c == ' ' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'); }

size_t nonEmpty(const std::vector<csvField>& f) {
  size_t k = 0;
  for (const auto& x : f) k += !x.val.empty();
  return k;
}

// First unused slot at or after a slot: each slot points to itself while
// unused, a used slot to the next one; lookups shorten the paths.
class freeSlots {
 public:
  explicit freeSlots(size_t n) : next_(n + 1) {
    for (size_t i = 0; i <= n; ++i) next_[i] = static_cast<int32_t>(i);
  }
  int32_t find(int32_t s) {
    int32_t root = s;
    while (next_[root] != root) root = next_[root];
    while (next_[s] != root) {
      int32_t n = next_[s];
      next_[s] = root;
      s = n;
    }
    return root;
  }
  void use(int32_t s) { next_[s] = s + 1; }

 private:
  std::vector<int32_t> next_;
};

struct twins {
  int32_t head = 0, at = 0, own = 0, saved = 0;
  bool mixed = false, filled = false;
  bool qualifies() const { return !(mixed && filled); }
};

class lineUp {
 public:
  lineUp(csvSide& stored, csvSide& save, size_t first, bool dropTabs)
      : st_(stored), sv_(save), first_(first), drop_(dropTabs), nst_(stored.recs().size()), nsv_(save.recs().size()),
        storedFree_(nst_) {}

  csvPairs run() {
    out_.pairs.assign(nsv_, -1);
    out_.taken.assign(nst_, false);
    const auto& srecs = st_.recs();
    limit_ = nst_;
    while (limit_ > first_ && srecs[limit_ - 1].empty) --limit_;
    limit_ = std::max(limit_, first_);
    buildGroups();
    for (size_t p = 0; p < std::min(first_, nst_); ++p) markTaken(static_cast<int32_t>(p));

    saveGroup_.assign(nsv_, -1);
    for (size_t i = 0; i < nsv_; ++i) {
      auto it = byKey_.find(sv_.recs()[i].key);
      if (it == byKey_.end()) continue;
      saveGroup_[i] = it->second;
      ++groups_[static_cast<size_t>(it->second)].saved;
    }
    bool fewer = false, more = false;
    for (size_t i = 0; i < nsv_; ++i) {
      int32_t g = saveGroup_[i];
      if (g < 0) continue;
      twins& t = groups_[static_cast<size_t>(g)];
      if (t.own == t.saved) {
        int32_t m = firstFree(g);
        if (m >= 0) pair(i, m);
      } else if (t.qualifies()) {
        fewer = fewer || t.saved < t.own;
        more = more || t.saved > t.own;
      }
    }
    if (fewer) runs([&](size_t s, size_t e, int64_t prev, int64_t next) { return fewerPass(s, e, prev, next); });
    if (more) {
      runs([&](size_t s, size_t e, int64_t prev, int64_t next) { return morePass(s, e, prev, next); });
      for (size_t i = 0; i < nsv_; ++i) {
        if (!qualifiesMore(i)) continue;
        int32_t m = firstFree(saveGroup_[i]);
        if (m >= 0) pair(i, m);
      }
    }
    budget_ = static_cast<int64_t>((st_.text().size() + sv_.text().size()) * 16 + (1 << 20));
    runs([&](size_t s, size_t e, int64_t prev, int64_t next) { return exactGapPass(s, e, prev, next); });
    runs([&](size_t s, size_t e, int64_t prev, int64_t next) { return windowPass(s, e, prev, next); });
    return std::move(out_);
  }

 private:
  void buildGroups() {
    const auto& srecs = st_.recs();
    storedGroup_.assign(nst_, -1);
    for (size_t p = first_; p < nst_; ++p) {
      auto [it, fresh] = byKey_.try_emplace(srecs[p].key, static_cast<int32_t>(groups_.size()));
      if (fresh) groups_.push_back(twins{static_cast<int32_t>(p)});
      twins& t = groups_[static_cast<size_t>(it->second)];
      ++t.own;
      if (st_.bytes(p) != st_.bytes(static_cast<size_t>(t.head))) t.mixed = true;
      if (!srecs[p].empty) t.filled = true;
      storedGroup_[p] = it->second;
    }
    int32_t at = 0;
    for (auto& t : groups_) {
      t.at = at;
      at += t.own;
    }
    members_.assign(static_cast<size_t>(at), 0);
    memberOf_.assign(nst_, -1);
    std::vector<int32_t> fill(groups_.size(), 0);
    for (size_t p = first_; p < nst_; ++p) {
      auto g = static_cast<size_t>(storedGroup_[p]);
      int32_t slot = groups_[g].at + fill[g]++;
      members_[static_cast<size_t>(slot)] = static_cast<int32_t>(p);
      memberOf_[p] = slot;
    }
    memberFree_ = std::make_unique<freeSlots>(members_.size());
  }

  // The group's first free member at or after slot from, as a stored index.
  int32_t freeFrom(int32_t g, int32_t from) {
    const twins& t = groups_[static_cast<size_t>(g)];
    int32_t slot = memberFree_->find(from);
    return slot < t.at + t.own ? members_.at(static_cast<size_t>(slot)) : -1;
  }
  int32_t firstFree(int32_t g) { return freeFrom(g, groups_[static_cast<size_t>(g)].at); }
  // The first free member whose stored index is above after.
  int32_t firstFreeAfter(int32_t g, int64_t after) {
    const twins& t = groups_[static_cast<size_t>(g)];
    auto b = members_.begin() + t.at, e = b + t.own;
    auto it = std::upper_bound(b, e, after, [](int64_t v, int32_t m) { return v < m; });
    return freeFrom(g, static_cast<int32_t>(it - members_.begin()));
  }

  void markTaken(int32_t p) {
    out_.taken.at(static_cast<size_t>(p)) = true;
    storedFree_.use(p);
    int32_t slot = memberOf_.empty() ? -1 : memberOf_.at(static_cast<size_t>(p));
    if (slot >= 0) memberFree_->use(slot);
  }
  void pair(size_t i, int32_t p) {
    out_.pairs.at(i) = p;
    markTaken(p);
  }

  bool qualifies(size_t i, bool moreDirection) {
    if (out_.pairs[i] != -1 || saveGroup_[i] < 0) return false;
    const twins& t = groups_[static_cast<size_t>(saveGroup_[i])];
    return t.qualifies() && (moreDirection ? t.saved > t.own : t.saved < t.own);
  }
  bool qualifiesMore(size_t i) { return qualifies(i, true); }

  template <class Pass>
  void runs(Pass pass) {
    int64_t prev = static_cast<int64_t>(first_) - 1;
    size_t i = 0;
    while (i < nsv_) {
      if (out_.pairs[i] != -1) {
        prev = out_.pairs[i];
        ++i;
        continue;
      }
      size_t s = i, e = i;
      while (e < nsv_ && out_.pairs[e] == -1) ++e;
      int64_t next = e < nsv_ ? out_.pairs[e] : static_cast<int64_t>(limit_);
      if (pass(s, e, prev, next)) return;
      i = e;
    }
  }

  void positionalFill(size_t s, size_t e, int64_t prev, int64_t next, bool moreDirection) {
    if (next - prev - 1 != static_cast<int64_t>(e - s)) return;
    for (size_t i = s; i < e; ++i) {
      int64_t p = prev + 1 + static_cast<int64_t>(i - s);
      if (p < 0 || p >= static_cast<int64_t>(nst_)) continue;
      if (storedGroup_[static_cast<size_t>(p)] != saveGroup_[i] || out_.taken[static_cast<size_t>(p)]) continue;
      if (!qualifies(i, moreDirection)) continue;
      pair(i, static_cast<int32_t>(p));
    }
  }

  bool fewerPass(size_t s, size_t e, int64_t prev, int64_t next) {
    positionalFill(s, e, prev, next, false);
    int64_t anchor = prev;
    size_t run = 0;
    for (size_t i = s; i < e; ++i) {
      if (out_.pairs[i] != -1) {
        anchor = out_.pairs[i];
        run = 0;
        continue;
      }
      if (!qualifies(i, false)) {
        ++run;
        continue;
      }
      int32_t g = saveGroup_[i];
      const twins& t = groups_[static_cast<size_t>(g)];
      int32_t cand = firstFreeAfter(g, anchor);
      if (cand < 0) cand = firstFree(g);
      if (cand >= 0 && t.filled && run > 0) {
        const auto& head = st_.fields(static_cast<size_t>(t.head));
        std::vector<csvField> headFields(head.begin(), head.end());
        for (size_t back = 1; back <= std::min<size_t>(run, 8); ++back) {
          int32_t further = firstFreeAfter(g, cand);
          if (further < 0) break;
          const auto& f = sv_.fields(i - back);
          if (csvShared(headFields, f, nonEmpty(f), drop_) > 0) cand = further;
        }
      }
      if (cand >= 0) {
        pair(i, cand);
        anchor = cand;
        run = 0;
      } else {
        ++run;
      }
    }
    return false;
  }

  bool morePass(size_t s, size_t e, int64_t prev, int64_t next) {
    positionalFill(s, e, prev, next, true);
    if (prev >= next) return false;
    for (size_t i = s; i < e; ++i) {
      if (!qualifies(i, true)) continue;
      int32_t m = firstFreeAfter(saveGroup_[i], prev);
      if (m >= 0 && m < next) pair(i, m);
    }
    return false;
  }

  int64_t len(size_t p) const { return st_.recs()[p].end - st_.recs()[p].start; }

  bool exactGapPass(size_t s, size_t e, int64_t prev, int64_t next) {
    if (next - prev - 1 != static_cast<int64_t>(e - s)) return budget_ < 0;
    for (size_t i = s; i < e && budget_ >= 0; ++i) {
      int64_t p = prev + 1 + static_cast<int64_t>(i - s);
      if (p < 0 || p >= static_cast<int64_t>(nst_) || out_.pairs[i] != -1) continue;
      auto sp = static_cast<size_t>(p);
      if (out_.taken[sp]) continue;
      budget_ -= len(sp);
      const auto& f = sv_.fields(i);
      if (csvShared(st_.fields(sp), f, nonEmpty(f), drop_) > 0) pair(i, static_cast<int32_t>(p));
    }
    return budget_ < 0;
  }

  bool windowPass(size_t s, size_t e, int64_t prev, int64_t next) {
    int64_t from = prev + 1;
    for (size_t i = s; i < e && prev < next && budget_ >= 0; ++i) {
      if (sv_.recs()[i].empty || out_.pairs[i] != -1) continue;
      const auto& saveFields = sv_.fields(i);
      std::vector<csvField> mine(saveFields.begin(), saveFields.end());
      size_t k = nonEmpty(mine);
      int32_t best = -1;
      size_t bestScore = 0;
      bool ambiguous = false;
      int32_t c = static_cast<int32_t>(std::clamp<int64_t>(from, 0, static_cast<int64_t>(nst_)));
      for (int looked = 0; looked < 8 && budget_ >= 0; ++looked) {
        c = storedFree_.find(c);
        if (c >= next || c >= static_cast<int32_t>(nst_)) break;
        budget_ -= len(static_cast<size_t>(c));
        size_t score = csvShared(st_.fields(static_cast<size_t>(c)), mine, k, drop_);
        if (score > bestScore) {
          best = c;
          bestScore = score;
          ambiguous = false;
        } else if (score > 0 && score == bestScore && st_.bytes(static_cast<size_t>(c)) != st_.bytes(static_cast<size_t>(best))) {
          ambiguous = true;
        }
        ++c;
      }
      if (best >= 0 && !ambiguous) {
        pair(i, best);
        from = best + 1;
      }
    }
    return budget_ < 0;
  }

  csvSide& st_;
  csvSide& sv_;
  size_t first_;
  bool drop_;
  size_t nst_, nsv_, limit_ = 0;
  csvPairs out_;
  std::vector<twins> groups_;
  std::unordered_map<uint64_t, int32_t> byKey_;
  std::vector<int32_t> storedGroup_, saveGroup_, members_, memberOf_;
  std::unique_ptr<freeSlots> memberFree_;
  freeSlots storedFree_;
  int64_t budget_ = 0;
};

}  // namespace

std::string csvSide::index(bool dropTabs) {
  size_t lfs = static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n'));
  recs_.reserve(std::min(kMaxCSVRecords, lfs + 1));
  std::string canon;
  while (!reader_.done()) {
    if (recs_.size() == kMaxCSVRecords) return "too_many_records";
    csvRec rec;
    rec.start = static_cast<uint32_t>(reader_.pos());
    uint64_t hash = kFNVBasis, key = kFNVBasis;
    size_t n = 0;
    for (;;) {
      if (n == kMaxCSVFields) return "too_many_fields";
      csvStep f = reader_.field();
      canon.clear();
      std::string_view c = csvCanon(canon, f.val, dropTabs);
      for (char b : c) hash = (hash ^ static_cast<unsigned char>(b)) * kFNVPrime;
      hash = (hash ^ 0xFF) * kFNVPrime;
      if (!c.empty()) key = hash;
      if (!f.val.empty()) {
        rec.empty = false;
        if (evidence_) number(n, f.val);
      }
      ++n;
      if (f.last) {
        rec.end = static_cast<uint32_t>(f.end);
        rec.term = static_cast<uint8_t>(f.term);
        break;
      }
    }
    rec.key = key;
    widest_ = std::max(widest_, n);
    recs_.push_back(rec);
  }
  return "";
}

void csvSide::number(size_t column, std::string_view v) {
  if (v.empty() || !numberish(v[0])) return;
  if (marks_.size() <= column) marks_.resize(column + 1, 0);
  if (csvPointNumber(v) || csvThousands(v))
    marks_[column] = -1;
  else if (marks_[column] != -1 && csvCommaNumber(v))
    marks_[column] = 1;
}

const std::vector<csvField>& csvSide::fields(size_t i) {
  reader_.seek(recs_.at(i).start);
  return reader_.next().fields;
}

size_t csvShared(const std::vector<csvField>& stored, const std::vector<csvField>& save, size_t k, bool dropTabs) {
  size_t agree = 0, seen = 0;
  for (size_t col = 0; col < save.size(); ++col) {
    if (save[col].val.empty()) continue;
    ++seen;
    if (col < stored.size() && csvSame(stored[col].val, save[col].val, dropTabs)) ++agree;
    if (2 * (agree + (k - seen)) <= k) return 0;
  }
  return 2 * agree > k ? agree : 0;
}

bool csvSepLine(csvSide& stored, csvSide& save, bool dropTabs) {
  const auto& recs = stored.recs();
  if (recs.size() < 2) return false;
  std::string_view first = stored.bytes(0);
  if (first.size() != 5 || !first.starts_with("sep=")) return false;
  std::string_view t = stored.text();
  if (t.size() < 32) {
    size_t runes = 0;
    for (size_t i = 0; i < t.size(); i += base::DecodeRune(t, i).width) ++runes;
    if (runes <= 7) return false;
  }
  if (save.recs().empty()) return true;
  const auto& a = stored.fields(0);
  const auto& b = save.fields(0);
  return !csvSameRecord(a, b, dropTabs);
}

csvPairs csvLineUp(csvSide& stored, csvSide& save, size_t first, bool dropTabs) {
  return lineUp(stored, save, first, dropTabs).run();
}

}  // namespace tavmo::officesave
