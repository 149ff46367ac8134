#pragma once
// Go-style quoting, the "%q" of messages, ASCII case folding, and the one URL shape check libcurl
// leaves to us.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brannox::strx {

// Go's strconv.Quote: a double-quoted literal with \a \b \f \n \r \t \v \\ \" escapes, \xNN for
// each byte that is not valid UTF-8, and \uNNNN or \UNNNNNNNN for characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and the ASCII space).
std::string Quote(std::string_view s);

// ASCII case only, whatever the locale: protocol names (schemes, hosts, header fields) fold this way
// and no other byte changes.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether text starts "scheme://" followed by an authority. libcurl takes "http:/host",
// "http:///host" and schemes that start with a digit as URLs with a host; none of them names one.
bool HasAuthority(std::string_view text);

// The pieces of s between the separators, as Go's strings.Split: n separators give n+1 pieces,
// empty ones included; "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The same pieces as Split, found one at a time as a loop walks them: nothing is allocated, so a
// text of millions of empty lines costs no more than the text.
class Pieces {
 public:
  Pieces(std::string_view s, char sep) : s_(s), sep_(sep) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view s, char sep) : rest_(s), sep_(sep), done_(false) { cut(); }
    std::string_view operator*() const { return piece_; }
    iterator& operator++() {
      if (last_) {
        done_ = true;
      } else {
        rest_.remove_prefix(piece_.size() + 1);
        cut();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const {
      return done_ == o.done_ && (done_ || rest_.data() == o.rest_.data());
    }

   private:
    void cut() {
      std::size_t at = rest_.find(sep_);
      last_ = at == std::string_view::npos;
      piece_ = last_ ? rest_ : rest_.substr(0, at);
    }
    std::string_view rest_, piece_;
    char sep_ = 0;
    bool last_ = true;
    bool done_ = true;
  };

  iterator begin() const { return iterator(s_, sep_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view s_;
  char sep_;
};
// What CleanControls puts in place of each run of control characters.
enum class Shown {
  // One U+FFFD, tab kept: every line a person reads or a line log keeps shows that something
  // was there, and one record stays one line.
  Visible,
  // One blank, tab included: lines typed into a tool, where a tab could complete a word.
  Blank,
};

// The one cleaning of text that did not come from this program, before it reaches a terminal,
// a line log or a tool's input: each run of control characters (C0, DEL, C1, and bytes of no
// valid UTF-8 sequence) as one stand-in, so such text can neither end a line nor start an
// escape sequence.
std::string CleanControls(std::string_view s, Shown shown = Shown::Visible);

// Whether r is a control character: C0 (tab included), DEL or C1. U+009B alone starts an escape
// sequence in many terminals.
constexpr bool IsControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

// Whether s holds a character that CleanControls replaces in either form (tab included): a
// control character or a byte of no valid UTF-8 sequence.
bool HasControls(std::string_view s);

// The same test for a file name, whose bytes need not be UTF-8: only control characters count,
// not a byte of no valid sequence (a name in another encoding still names its file).
bool HasControlsInName(std::string_view name);

// "1 agent", "2 agents", "0 agents": the number and the word, with an s unless the number is 1.
std::string Plural(long long n, std::string_view word);

}  // namespace brannox::strx
