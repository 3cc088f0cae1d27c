#pragma once
// Text from outside the program (a file's value, a command-line argument, a
// cell, a file name) as a message shows it. A message is one line on a
// terminal or in a log that scripts read, so the text must not be able to end
// that line, start another one or drive the terminal: control characters are
// shown as visible escapes (\r, \n, \t, \x1B, \u2028), and so is half of a
// surrogate pair without its other half (\uD800), which no output can carry. A text of many
// megabytes is not worth printing whole: it is cut after QuotedTextLimit
// characters, marked with "…" and followed by its full length. Ordinary text
// (printable, short) is shown exactly as it is; quotes and backslashes in it
// are left alone.

#include <QChar>
#include <QString>

constexpr int QuotedTextLimit = 60;

// The text between two quote characters: 'abc', "2, 5-8"; a long one as
// 'abcd…' (70000 characters). A null quote character gives the text without
// quotes (and still cut).
QString QuotedText(const QString& text, QChar quote = u'\'');
// The text with its control characters escaped, never cut: for a file name,
// which is shown whole.
QString EscapedText(const QString& text);

// True when the text holds half of a surrogate pair without the other half
// ("\ud800" in JSON): no character, and UTF-8 has no bytes for it.
bool HasLoneSurrogate(const QString& text);
