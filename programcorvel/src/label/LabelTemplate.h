#pragma once
// A label's fields filled into a template's text, each value escaped for the template's
// language so that no value can add commands of its own.
#include <string>

namespace Label {

struct LabelFields {
    std::string Serial;
    std::string Model;
    std::string Guid;
    std::string Name;
    std::string Time;
    std::string Bench;
    std::string Slot;
};

enum class Language {
    // Zebra's ZPL: a template holding ^XA. Every value is written with ZPL's field hex escape
    // (^FH, indicator _): each byte that is not printable ASCII, and each ^ ~ _, becomes _XX,
    // so a value cannot start a command; the printer turns it back into that byte inside an
    // ^FD that follows ^FH, and anywhere else it stays plain text. A template whose fields
    // carry UTF-8 text selects it with ^CI28 (the built-in layout does).
    Zpl,
    // Any other printer language or text: values as written, but control characters (line
    // breaks among them) become blanks, so a value cannot begin a line of its own.
    Text,
};

Language LanguageOf(const std::string& templateText);
std::string EscapeValue(const std::string& value, Language language);

// Replaces each {serial} {model} {guid} {name} {time} {bench} {slot} with its escaped value;
// other braces stay as they are.
std::string FillTemplate(const std::string& templateText, const LabelFields& fields);

// The same fields put into one word of a command as they are: an argument vector needs no
// escaping, and a value never splits a word.
std::string FillArgument(const std::string& word, const LabelFields& fields);

// The layout used without a template file: model and serial as text, the serial as a
// Code 128 barcode and as a Data Matrix; for 203 dpi printers, about 50 x 30 mm.
const std::string& BuiltInZplTemplate();

}  // namespace Label
