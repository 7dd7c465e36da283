/*
 * Pins the exact text of commands meant to run with administrator rights, comparing whole strings
 * so that one changed quote or space fails. The cases build up in layers: a quoted word, a script
 * of quoted paths, then a script inside an AppleScript literal.
 */
#include "update/bundle/privileged_script.h"

#include <gtest/gtest.h>

namespace qel::update {
namespace {

// Between single quotes the shell expands nothing, so only a single quote needs work: it closes
// the string, adds an escaped quote and reopens it. The empty word becomes '' so that it still
// counts as an argument.
TEST(PrivilegedScript, ShellQuoting) {
    struct Case {
        const char* word;
        const char* quoted;
    } cases[] = {
        {"", "''"},
        {"/opt/qel-ai", "'/opt/qel-ai'"},
        {"/Applications/QEL AI.app", "'/Applications/QEL AI.app'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$(rm -rf /) `x` \"y\" \\", "'$(rm -rf /) `x` \"y\" \\'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(shell_quote(c.word), c.quoted);
    }
}

// The word printed by the swap program picks the branch. After "failed" the script moves the
// directories itself, and puts the old one back if the second mv fails.
TEST(PrivilegedScript, OneLineCaseScript) {
    EXPECT_EQ(
        privileged_script("/opt/qel-ai/qel-ai-swap", "/tmp/n", "/opt/qel-ai", "/tmp/h/current_app"),
        "case \"$('/opt/qel-ai/qel-ai-swap' '/tmp/n' '/opt/qel-ai' 2>/dev/null)\" in "
        "swapped) rm -rf '/tmp/n';; "
        "failed) mv -f '/opt/qel-ai' '/tmp/h/current_app' || exit; "
        "mv -f '/tmp/n' '/opt/qel-ai' || { mv -f '/tmp/h/current_app' '/opt/qel-ai'; exit 1; }; "
        "rm -rf '/tmp/h/current_app';; "
        "*) exit 1;; esac");
}

TEST(PrivilegedScript, AppleScriptCommand) {
    struct Case {
        const char* text;
        const char* literal;
    } cases[] = {
        {"", "\"\""},
        {"echo hi", "\"echo hi\""},
        {"a \"b\" c", "\"a \\\"b\\\" c\""},
        {"a\\b", "\"a\\\\b\""},
        {"'it'\\''s'", "\"'it'\\\\''s'\""},
    };
    // Backslashes and double quotes each gain a backslash, so a\b becomes a\\b, while single
    // quotes pass through unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(applescript_string_literal(c.text), c.literal);
    }
    EXPECT_EQ(applescript_command("case \"$(x)\" in *) exit 1;; esac"),
              "do shell script \"case \\\"$(x)\\\" in *) exit 1;; esac\" with administrator "
              "privileges");
}

}  // namespace
}  // namespace qel::update
