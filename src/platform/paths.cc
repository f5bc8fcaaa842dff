#include "platform/paths.h"

#include <algorithm>

namespace lanternwick::platform {

namespace {

bool isSep(char c) { return c == '/'; }

// The element of p that starts at i, ending before the next "/" or the end.
std::size_t elementEnd(std::string_view p, std::size_t i) {
  while (i < p.size() && !isSep(p[i])) ++i;
  return i;
}

}  // namespace

std::string CleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = isSep(p[0]);
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be taken back by ".."
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(p[r])) {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;  // "..": drop the last element, or keep ".." when there is none
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      const std::size_t end = elementEnd(p, r);
      out.append(p.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinSlash(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanSlash(joined);
}

Result<std::string> RelSlash(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanSlash(basePath);
  const std::string targ = CleanSlash(targPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto refuse = [&] {
    return Fail("Rel: can't make " + std::string(targPath) + " relative to " +
                std::string(basePath));
  };
  const bool baseSlashed = !base.empty() && isSep(base[0]);
  const bool targSlashed = !targ.empty() && isSep(targ[0]);
  if (baseSlashed != targSlashed) return refuse();
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    bi = elementEnd(base, bi);
    ti = elementEnd(targ, ti);
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base names a folder we cannot know, so there is no way back.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return refuse();
  if (b0 == bl) return targ.substr(t0);
  // Base elements remain: go up past each of them, then down into targ.
  const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
  std::string out = "..";
  for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
  if (t0 != tl) {
    out += '/';
    out += targ.substr(t0);
  }
  return out;
}

std::string CleanHost(std::string_view p) { return CleanSlash(p); }

std::string JoinHost(std::string_view a, std::string_view b) { return JoinSlash(a, b); }

Result<std::string> RelHost(std::string_view base, std::string_view target) {
  return RelSlash(base, target);
}

}  // namespace lanternwick::platform
