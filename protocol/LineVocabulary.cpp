/*
 * Turns typed words for addresses, rates and parities into the numbers the device uses, and
 * computes line times in integer nanoseconds. Lists are split at commas, each item is checked on
 * its own, and the first bad one ends the parse with a VocabularyError, so no partial result
 * reaches the caller. The same Allowed mask drives both the address check and the wording of a
 * refusal. Baud and parity picks share one template that differs only in the word lookup. The
 * functions keep no state between calls.
 */
#include "LineVocabulary.h"

#include "TextConv.h"

#include <array>
#include <stdexcept>

namespace movara {
namespace {

// The parts are views into the caller's text, which must outlive them. Empty items are kept:
// "1,,2" gives three parts and an empty text gives one empty part, so a stray comma reaches the
// item parser instead of vanishing.
std::vector<std::string_view> SplitCommas(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            return parts;
        start = comma + 1;
    }
}

// Meant for an address that IsAllowed has already refused; it does not check that itself. The
// result starts with a verb, so it can follow the quoted item or "which".
std::string Why(std::uint8_t address, Allowed allowed)
{
    const std::string use = ": use " + DescribeAllowed(allowed);
    if (address == kBroadcastAddress)
        return "is the broadcast address, to which no device replies" + use;
    if (address == kFindAddressTarget)
        return "is the find address, to which every device on the line replies" + use;
    return "is outside " + DescribeAllowed(allowed);
}

// An integer of the tool's forms that is an address at all (0..255); nothing for a text that is
// not an integer.
std::optional<int> AddressNumber(std::string_view item)
{
    std::int32_t value = 0;
    try {
        value = TextToInt(item);
    } catch (const ConversionError&) {
        return std::nullopt;
    }
    // Checked while the value is still 32 bits wide: 300 is refused here, whereas a cast to a byte
    // would turn it into 44.
    if (value < 0 || value > 255)
        throw VocabularyError(std::string(item), "is not an address (0..255)");
    return value;
}

// "a, b or c".
std::string OneOf(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

// `bits / per` bit times at the rate, in ns, rounded up.
std::int64_t BitTimesNs(std::int64_t bits, std::int64_t per, int baudRate)
{
    const std::int64_t rate = baudRate > 0 ? baudRate : kFactoryBaudRate;
    // Adding one less than the divisor makes the integer division round up. For 11 bits at 9600
    // with per = 1, 11,000,000,000 / 9600 is 1,145,833.33, so the result is 1,145,834.
    return (bits * 1'000'000'000LL + per * rate - 1) / (per * rate);
}

// Each word through `indexOf`, which throws for a word that is not one of the list.
template <typename IndexOf>
std::vector<int> PickOrAll(std::string_view text, int count, IndexOf indexOf)
{
    // "all" counts only as the whole text. In "all,9600" it goes to indexOf like any other word.
    std::vector<bool> chosen(static_cast<std::size_t>(count), text == "all");
    if (text != "all") {
        for (std::string_view word : SplitCommas(text)) {
            const int index = indexOf(word);
            if (chosen[static_cast<std::size_t>(index)])
                throw VocabularyError(std::string(word), "is given twice");
            chosen[static_cast<std::size_t>(index)] = true;
        }
    }
    // Walking the flags in index order makes the result independent of typing order: "9600,1200"
    // gives 0, 3.
    std::vector<int> indexes;
    for (int i = 0; i < count; ++i) {
        if (chosen[static_cast<std::size_t>(i)])
            indexes.push_back(i);
    }
    return indexes;
}

// A parity's letter is the first of its entry in the list ("O 8 1").
std::vector<std::string> ParityLetters()
{
    std::vector<std::string> letters;
    for (const char* entry : kParityList)
        letters.emplace_back(1, entry[0]);
    return letters;
}

} // namespace

// The base class is initialized before the members, so the message is built from both strings
// before they are moved from.
VocabularyError::VocabularyError(std::string item, std::string problem)
    : std::runtime_error("'" + item + "' " + problem), item_(std::move(item)), problem_(std::move(problem))
{
}

bool IsAllowed(int address, Allowed allowed)
{
    const auto has = [allowed](Allowed a) { return (static_cast<unsigned>(allowed) & static_cast<unsigned>(a)) != 0; };
    if (address == kBroadcastAddress)
        return has(Allowed::Broadcast);
    if (address == kFindAddressTarget)
        return has(Allowed::Find);
    return address >= kFirstDeviceAddress && address <= kLastDeviceAddress && has(Allowed::Devices);
}

// Asks IsAllowed about one sample address of each group, so the description follows the rule that
// is applied.
std::string DescribeAllowed(Allowed allowed)
{
    std::vector<std::string> parts;
    if (IsAllowed(kBroadcastAddress, allowed))
        parts.push_back("0 (broadcast)");
    if (IsAllowed(kFirstDeviceAddress, allowed))
        parts.push_back(std::to_string(kFirstDeviceAddress) + ".." + std::to_string(kLastDeviceAddress));
    if (IsAllowed(kFindAddressTarget, allowed))
        parts.push_back("255 (find)");
    return OneOf(parts);
}

std::uint8_t ParseAddress(std::string_view text, Allowed allowed)
{
    const std::optional<int> number = AddressNumber(text);
    if (!number)
        throw VocabularyError(std::string(text), "is not an address");
    const int value = *number;
    if (!IsAllowed(static_cast<std::uint8_t>(value), allowed))
        throw VocabularyError(std::string(text), Why(static_cast<std::uint8_t>(value), allowed));
    return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> ParseAddresses(std::string_view text, Allowed allowed)
{
    std::vector<std::uint8_t> addresses;
    std::array<bool, 256> seen{};
    for (std::string_view item : SplitCommas(text)) {
        // The search starts at the second character, so "-5" holds no range dash, while "9-12"
        // splits into 9 and 12.
        const std::size_t dash = item.size() > 1 ? item.find('-', 1) : std::string_view::npos;
        const std::optional<int> from = AddressNumber(item.substr(0, dash));
        const std::optional<int> to = dash == std::string_view::npos ? from : AddressNumber(item.substr(dash + 1));
        if (!from || !to)
            throw VocabularyError(std::string(text), "is not a list of addresses such as 1,5,9-12");
        const int first = *from;
        const int last = *to;
        if (last < first)
            throw VocabularyError(std::string(item), "runs backwards");
        // The counter is an int because last may be 255: an 8-bit counter would wrap to 0 and the
        // loop would not end.
        for (int a = first; a <= last; ++a) {
            const auto address = static_cast<std::uint8_t>(a);
            if (!IsAllowed(address, allowed)) {
                // A range names the address in it that is refused.
                if (first == last)
                    throw VocabularyError(std::string(item), Why(address, allowed));
                throw VocabularyError(std::string(item), "holds " + std::to_string(a) + ", which " + Why(address, allowed));
            }
            // Shared by all items of the list, so "1-3,2" is refused at the second 2.
            if (seen[address])
                throw VocabularyError(std::to_string(a), "is given twice");
            seen[address] = true;
            addresses.push_back(address);
        }
    }
    return addresses;
}

int BaudRateOf(int baudIndex)
{
    // The check precedes the cast to size_t, which would turn -1 into a huge index.
    if (baudIndex < 0 || baudIndex >= kBaudRateCount)
        throw std::out_of_range("baud index " + std::to_string(baudIndex));
    return std::stoi(kBaudList[static_cast<std::size_t>(baudIndex)]);
}

std::optional<int> BaudIndexOf(int baudRate)
{
    for (int i = 0; i < kBaudRateCount; ++i) {
        if (BaudRateOf(i) == baudRate)
            return i;
    }
    return std::nullopt;
}

// Compares text, not value: "09600" is refused although it is the same number.
int ParseBaudIndex(std::string_view text)
{
    for (int i = 0; i < kBaudRateCount; ++i) {
        if (text == kBaudList[static_cast<std::size_t>(i)])
            return i;
    }
    throw VocabularyError(std::string(text), "is not one of " + OneOf({kBaudList.begin(), kBaudList.end()}));
}

std::optional<Parity> ParityOfIndex(int parityIndex)
{
    if (parityIndex < 0 || parityIndex >= kParityCount)
        return std::nullopt;
    // The cast relies on the enumerators having the same numbers as the entries of kParityList;
    // reordering one without the other would mislabel parities.
    return static_cast<Parity>(parityIndex);
}

int IndexOf(Parity parity) { return static_cast<int>(parity); }

char LetterOf(Parity parity) { return kParityList.at(static_cast<std::size_t>(IndexOf(parity)))[0]; }

char ParityLetterOf(int parityIndex)
{
    const std::optional<Parity> parity = ParityOfIndex(parityIndex);
    if (!parity)
        throw std::out_of_range("parity index " + std::to_string(parityIndex));
    return LetterOf(*parity);
}

std::optional<Parity> ParityOfLetter(char letter)
{
    for (int i = 0; i < kParityCount; ++i) {
        const char upper = kParityList[static_cast<std::size_t>(i)][0];
        // Shifts the capital to its small letter, 'O' to 'o'. This needs list entries that start
        // with a capital.
        if (letter == upper || letter == upper - 'A' + 'a')
            return static_cast<Parity>(i);
    }
    return std::nullopt;
}

int ParseParityIndex(std::string_view text)
{
    // The size test keeps text[0] from being read on an empty text, and refuses a full entry such
    // as "N 8 1".
    if (text.size() == 1) {
        if (const std::optional<Parity> parity = ParityOfLetter(text[0]))
            return IndexOf(*parity);
    }
    throw VocabularyError(std::string(text), "is not one of " + OneOf(ParityLetters()));
}

std::vector<int> ParseBaudPick(std::string_view text)
{
    return PickOrAll(text, kBaudRateCount, [](std::string_view word) { return ParseBaudIndex(word); });
}

std::vector<int> ParseParityPick(std::string_view text)
{
    return PickOrAll(text, kParityCount, [](std::string_view word) { return ParseParityIndex(word); });
}

int CharacterBits(Parity parity) { return parity == Parity::None ? 10 : 11; }

std::int64_t CharactersNs(int characters, int bitsPerCharacter, int baudRate)
{
    // Widened before the multiplication so the product is formed in 64 bits. Eight characters of
    // 11 bits at 9600 are 88 bits, or 9,166,667 ns.
    return BitTimesNs(static_cast<std::int64_t>(characters) * bitsPerCharacter, 1, baudRate);
}

// At 9600 with 11-bit characters this is 77 / 2 = 38.5 bit times, or 4,010,417 ns.
std::int64_t SilenceNs(int baudRate, int bitsPerCharacter)
{
    // Seven half characters, rounded up once over the whole.
    return BitTimesNs(7LL * bitsPerCharacter, 2, baudRate);
}

// For times of zero or more: 4,010,417 ns gives 5 ms, and exactly 1,000,000 ns gives 1.
std::int64_t CeilMs(std::int64_t ns) { return (ns + 999'999) / 1'000'000; }

} // namespace movara
