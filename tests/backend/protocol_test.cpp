// The protocol input, the notices and the pieces of the stop record, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/backend_log.h"
#include "backend/protocol.h"
#include "backend/stderr_tail.h"
#include "common/utf8.h"

namespace qel::backend {
namespace {

// Turns a command into a short text, so that a row of the table can give the kind and its payload
// in one string and a failed comparison prints something readable.
std::string describe(const Command& command) {
    if (auto* ready = std::get_if<Ready>(&command)) {
        return "ready " + ready->url;
    }
    if (std::holds_alternative<Focus>(command)) {
        return "focus";
    }
    if (std::holds_alternative<UpdateInstall>(command)) {
        return "install";
    }
    if (std::holds_alternative<UpdateCheck>(command)) {
        return "check";
    }
    if (auto* channel = std::get_if<UpdateChannel>(&command)) {
        return "channel " + channel->name;
    }
    // Reached by the command that stands for a line asking nothing, and just as well by an
    // alternative not tested for above: a new kind of command needs its own branch here, or its
    // cases would read as "none".
    return "none";
}

// Each line gives one entry, also a line that asks nothing: "hello\n\nQEL_FOCUS\n" gives none,
// none, focus, while empty input gives no entry. The ready marker must stand at the very start
// with a space after it; the other markers may have white space before them.
TEST(Protocol, OutputLinesToCommands) {
    struct Case {
        std::string bytes;
        std::vector<std::string> commands;
    };
    // The expected addresses are in normalised form: port 80 is dropped, "/a/../b" becomes "/b"
    // and a bare host gains its slash. The byte FF becomes U+FFFD before the address is parsed,
    // hence %EF%BF%BD.
    const std::vector<Case> cases = {
        {"QEL_READY http://127.0.0.1:5000/\n", {"ready http://127.0.0.1:5000/"}},
        {"QEL_READY http://127.0.0.1:5000/", {"ready http://127.0.0.1:5000/"}},
        {"QEL_READY   http://127.0.0.1:5000/app  \n", {"ready http://127.0.0.1:5000/app"}},
        {"QEL_READY http://127.0.0.1:5000\r\n", {"ready http://127.0.0.1:5000/"}},
        {"QEL_READY \xC2\xA0\thttp://localhost:1/\xE3\x80\x80\n", {"ready http://localhost:1/"}},
        {"QEL_READY HTTP://127.0.0.1:80/a/../b\n", {"ready http://127.0.0.1/b"}},
        {"QEL_READY http://127.0.0.1/\xFF\n", {"ready http://127.0.0.1/%EF%BF%BD"}},
        {"QEL_READY https://example.com/\n", {"ready https://example.com/"}},
        {" QEL_READY http://127.0.0.1:5000/\n", {"none"}},
        {"QEL_READY\n", {"none"}},
        {"QEL_READY \n", {"none"}},
        {"QEL_READY   \n", {"none"}},
        {"QEL_READY not a url\n", {"none"}},
        {"QEL_READY /relative\n", {"none"}},
        {"QEL_READY\thttp://127.0.0.1:5000/\n", {"none"}},
        {"qel_ready http://127.0.0.1:5000/\n", {"none"}},
        // A ready line never reaches the other tests.
        {"QEL_READY QEL_FOCUS\n", {"none"}},
        {"QEL_FOCUS\n", {"focus"}},
        {"QEL_FOCUS", {"focus"}},
        {"  QEL_FOCUS \t\n", {"focus"}},
        {"QEL_FOCUS\r\n", {"focus"}},
        {"QEL_FOCUS\r", {"focus"}},
        {"\xE2\x80\x83QEL_FOCUS\xC2\x85\n", {"focus"}},
        {"qel_focus\n", {"none"}},
        {"QEL_FOCUS now\n", {"none"}},
        {"QEL_FOCUSED\n", {"none"}},
        {"QEL_FOCUS\xFF\n", {"none"}},
        {"QEL_FOCUS\xE2\x80\x8B\n", {"none"}},  // zero-width space is not white space
        {"QEL_UPDATE_INSTALL\n", {"install"}},
        {" QEL_UPDATE_INSTALL \r\n", {"install"}},
        {"QEL_UPDATE_INSTALL 1.6.0\n", {"none"}},
        {"qel_update_install\n", {"none"}},
        {"QEL_FOCUS\nQEL_UPDATE_INSTALL\n", {"focus", "install"}},
        {"QEL_UPDATE_CHECK\n", {"check"}},
        {"\tQEL_UPDATE_CHECK \r\n", {"check"}},
        {"QEL_UPDATE_CHECK now\n", {"none"}},
        {"QEL_UPDATE_CHANNEL beta\n", {"channel beta"}},
        {"  QEL_UPDATE_CHANNEL \t beta  \n", {"channel beta"}},
        // Checked by the update task, not here: the backend's text as it came.
        {"QEL_UPDATE_CHANNEL Beta 2\n", {"channel Beta 2"}},
        {"QEL_UPDATE_CHANNEL\n", {"none"}},
        {"QEL_UPDATE_CHANNEL \n", {"none"}},
        {"QEL_UPDATE_CHANNELbeta\n", {"none"}},
        {"QEL_READY http://127.0.0.1:1/\nQEL_READY http://127.0.0.1:2/",
         {"ready http://127.0.0.1:1/", "ready http://127.0.0.1:2/"}},
        {"hello\n\nQEL_FOCUS\n", {"none", "none", "focus"}},
        {"\n", {"none"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::vector<std::string> got;
        for (const Command& command : parse_output(c.bytes)) {
            got.push_back(describe(command));
        }
        // Compares whole lists, so a missing, extra or reordered command fails as well as a wrong
        // one.
        EXPECT_EQ(got, c.commands);
    }
}

TEST(Protocol, DecodesInvalidUtf8AsReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, text;
    };
    // The literal after "a\xFF" is split because a hex escape takes every hex digit that follows,
    // and "b" is one. A sequence that starts well but breaks off gives one replacement, as E2 82
    // before "x"; where the second byte is already not allowed after the first, as in ED A0 80,
    // each byte gives its own.
    const std::vector<Case> cases = {
        {"plain \xC3\xA9 \xF0\x9F\x99\x82", "plain \xC3\xA9 \xF0\x9F\x99\x82"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},
        {"\xE2\x82"
         "x",
         R + "x"},                            // a truncated sequence is one replacement
        {"\xF0\x80\x80", R + R + R},          // overlong lead: each byte replaced
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xC0\xAF", R + R},
        {"\xF0\x9F\x99", R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(qel::utf8::decode_lossy(c.bytes), c.text);
        // Well-formed exactly when decoding changes nothing.
        EXPECT_EQ(qel::utf8::is_well_formed(c.bytes), c.bytes == c.text);
    }
}

// Code and signal are printed independently, each as Some(n) or None. The window test compares the
// shell's printed stop line with the same text, so a change of form has to be made in both.
TEST(StopRecord, DebugFormOfTheEnd) {
    EXPECT_EQ(debug_form({2, std::nullopt}), "BackendExit { code: Some(2), signal: None }");
    EXPECT_EQ(debug_form({std::nullopt, 9}), "BackendExit { code: None, signal: Some(9) }");
    EXPECT_EQ(debug_form({-1, std::nullopt}), "BackendExit { code: Some(-1), signal: None }");
    EXPECT_EQ(stop_line({0, std::nullopt}),
              "[qel] the backend stopped: BackendExit { code: Some(0), signal: None }\n");
}

TEST(StopRecord, TailKeepsTheLastBytes) {
    std::string all;
    StderrTail tail;
    for (int i = 0; i < 400; ++i) {
        // The run of "x" grows from 0 to 36 and starts over, so the lines differ in length and the
        // limit falls at varying places within them.
        std::string line = "line " + std::to_string(i) + " " + std::string(i % 37, 'x') + "\n";
        all += line;
        tail.append(line);
        ASSERT_LE(tail.bytes().size(), STDERR_TAIL_BYTES);
    }
    // The 400 lines come to 10985 bytes. Were that less than the limit, the unsigned subtraction
    // below would wrap and substr would throw.
    ASSERT_GT(all.size(), STDERR_TAIL_BYTES);
    EXPECT_EQ(tail.bytes(), all.substr(all.size() - STDERR_TAIL_BYTES));

    StderrTail one;
    one.append("head");
    // One append larger than the whole tail: "head" must be gone, and the closing "z" tells the
    // end of the data from its start.
    std::string big(9000, 'b');
    big.back() = 'z';
    one.append(big);
    EXPECT_EQ(one.bytes(), big.substr(big.size() - STDERR_TAIL_BYTES));
}

}  // namespace
}  // namespace qel::backend
