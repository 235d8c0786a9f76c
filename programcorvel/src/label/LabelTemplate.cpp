/*
 * Fills a label's fields into template text or into one word of a command. FillTemplate has
 * LanguageOf classify the text, then Substitute walks it once from left to right, copying
 * characters and putting in the known fields' values, escaped by EscapeValue for that language.
 * FillArgument uses the same walk without escaping. No state is kept between calls except the
 * constant built-in layout.
 */
#include "label/LabelTemplate.h"

#include <cctype>
#include <utility>

namespace Label {

Language LanguageOf(const std::string& templateText) {
    // Both letters after the caret must exist before they are read, so a text that ends in "^X" is
    // Text. The match may stand anywhere and in either case: "^xa" counts too.
    for (std::size_t at = templateText.find('^'); at != std::string::npos; at = templateText.find('^', at + 1)) {
        if (at + 2 < templateText.size() && (templateText[at + 1] == 'X' || templateText[at + 1] == 'x') &&
            (templateText[at + 2] == 'A' || templateText[at + 2] == 'a'))
            return Language::Zpl;
    }
    return Language::Text;
}

std::string EscapeValue(const std::string& value, Language language) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        // Unsigned, because a plain char may be negative, which would break the range tests and
        // the index into hex. For ZPL '^' (0x5E) splits into 5 and 14 and gives "_5E"; the UTF-8
        // bytes C3 A9 give "_C3_A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (language == Language::Zpl) {
            if (control || byte >= 0x80 || c == '^' || c == '~' || c == '_') {
                escaped += '_';
                escaped += hex[byte >> 4];
                escaped += hex[byte & 0x0F];
            } else {
                escaped += c;
            }
        } else {
            escaped += control ? ' ' : c;
        }
    }
    return escaped;
}

namespace {

// escape: null to put the values in as they are.
std::string Substitute(const std::string& templateText, const LabelFields& fields, const Language* escape) {
    const std::pair<const char*, const std::string*> names[] = {
        {"{serial}", &fields.Serial}, {"{model}", &fields.Model}, {"{guid}", &fields.Guid},
        {"{name}", &fields.Name},     {"{time}", &fields.Time},   {"{bench}", &fields.Bench},
        {"{slot}", &fields.Slot}};
    std::string filled;
    filled.reserve(templateText.size() + 64);
    // In a Code 128 field (^BC up to its ^FS) the printer reads '>' as the start of a subset
    // switch or function code; "><" is the character itself.
    bool code128 = false;
    auto command = [&templateText](std::size_t at, const char* name) {
        return templateText[at] == '^' && at + 2 < templateText.size() &&
               std::toupper(static_cast<unsigned char>(templateText[at + 1])) == name[0] &&
               std::toupper(static_cast<unsigned char>(templateText[at + 2])) == name[1];
    };
    std::size_t at = 0;
    // A value goes straight to filled and at moves past the field's name, so a value that itself
    // reads "{model}" is not replaced in turn.
    while (at < templateText.size()) {
        bool replaced = false;
        if (command(at, "BC")) code128 = true;
        if (command(at, "FS")) code128 = false;
        if (templateText[at] == '{') {
            for (const auto& [name, value] : names) {
                const std::string field = name;
                if (templateText.compare(at, field.size(), field) == 0) {
                    std::string text = escape ? EscapeValue(*value, *escape) : *value;
                    // Runs after the escaping, which leaves '>' alone and adds none. The search
                    // resumes behind the '<' just put in: ">>" becomes "><>" and then "><><".
                    if (escape && *escape == Language::Zpl && code128)
                        for (std::size_t gt = text.find('>'); gt != std::string::npos; gt = text.find('>', gt + 2))
                            text.insert(gt + 1, 1, '<');
                    filled += text;
                    at += field.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) filled += templateText[at++];
    }
    return filled;
}

}  // namespace

std::string FillTemplate(const std::string& templateText, const LabelFields& fields) {
    const Language language = LanguageOf(templateText);
    return Substitute(templateText, fields, &language);
}

std::string FillArgument(const std::string& word, const LabelFields& fields) { return Substitute(word, fields, nullptr); }

// The ^XA here makes LanguageOf choose ZPL. The serial is put in three times, but '>' is doubled
// just in the ^BC field, since its ^FS ends that state before the Data Matrix (^BX) field.
const std::string& BuiltInZplTemplate() {
    // ^CI28: field data is UTF-8. ^FH before every ^FD that holds a value: the values' _XX
    // escapes are decoded there.
    static const std::string layout =
        "^XA\n"
        "^CI28\n"
        "^PW400^LL240\n"
        "^FO20,16^A0N,32,32^FH^FD{model}^FS\n"
        "^FO20,56^A0N,28,28^FH^FD{serial}^FS\n"
        "^FO20,100^BY2^BCN,80,N,N,N^FH^FD{serial}^FS\n"
        "^FO290,16^BXN,5,200^FH^FD{serial}^FS\n"
        "^XZ\n";
    return layout;
}

}  // namespace Label
