#pragma once

// The words every program uses for the line and its devices, written once: addresses and
// lists of them, the rates and parities by the index the device stores, "a list of them or
// all", and how long characters and the silence between frames take. Standard C++ only.

#include "Frames.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace movara {

// A text that is not a word of the line. The message is "'ITEM' PROBLEM"; a caller puts the
// option's name in front and may quote the item its own way.
class VocabularyError : public std::runtime_error {
public:
    VocabularyError(std::string item, std::string problem);
    const std::string& Item() const { return item_; }
    const std::string& Problem() const { return problem_; }

private:
    std::string item_;
    std::string problem_;
};

// ---- Addresses ----------------------------------------------------------------------------

constexpr std::uint8_t kBroadcastAddress = 0;   // every device acts, none replies
constexpr std::uint8_t kFirstDeviceAddress = 1; // a device's own address: 1..247
constexpr std::uint8_t kLastDeviceAddress = 247;
// kFindAddressTarget (255, Frames.h): every device replies, as if asked at its own address.

// Which addresses a caller takes; each states its own: Allowed::Devices | Allowed::Find.
enum class Allowed : unsigned { Broadcast = 1, Devices = 2, Find = 4 };
constexpr Allowed operator|(Allowed a, Allowed b)
{
    return static_cast<Allowed>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
bool IsAllowed(int address, Allowed allowed); // false outside 0..255
// "1..247", "0 (broadcast) or 1..247", "1..247 or 255 (find)".
std::string DescribeAllowed(Allowed allowed);

// One address in the tool's integer forms ("5", "$05", "0x05").
std::uint8_t ParseAddress(std::string_view text, Allowed allowed);

// A list of addresses and ranges, "1,5,9-12", in the order given. A '-' after an item's first
// character makes a range (a leading one is a sign). An address given twice, also through two
// ranges that overlap, is refused: the same rule in every program.
std::vector<std::uint8_t> ParseAddresses(std::string_view text, Allowed allowed);

// ---- Rates and parities by their index ----------------------------------------------------

// The device's rates; the index is what it stores (and the window's SpeedClass).
constexpr int kBaudRateCount = static_cast<int>(kBaudList.size());
int BaudRateOf(int baudIndex);               // 0..4 -> 1200..19200; throws std::out_of_range
std::optional<int> BaudIndexOf(int baudRate); // 9600 -> 3; a rate outside the list: nothing
// "9600" -> 3; exactly the list's decimal texts.
int ParseBaudIndex(std::string_view text);

// The parities, in the order of their index: what the device stores, and the order of the
// window's list ("N 8 1", "O 8 1", "E 8 1").
enum class Parity { None = 0, Odd = 1, Even = 2 };
constexpr int kParityCount = static_cast<int>(kParityList.size());
std::optional<Parity> ParityOfIndex(int parityIndex); // 0..2, else nothing
int IndexOf(Parity parity);
char LetterOf(Parity parity);                    // 'N', 'O', 'E'
char ParityLetterOf(int parityIndex);             // 0..2 -> 'N', 'O', 'E'; throws std::out_of_range
std::optional<Parity> ParityOfLetter(char letter); // either case
// "N", "o", "E" -> the index.
int ParseParityIndex(std::string_view text);

// "Pick from the list, or all": "all", or a comma list of the list's words; the indexes
// chosen, in the list's order. A word given twice is refused, as an address is.
std::vector<int> ParseBaudPick(std::string_view text);
std::vector<int> ParseParityPick(std::string_view text);

// ---- Time on the line ---------------------------------------------------------------------

// A character is a start bit, 8 data bits, the parity bit if any and 1 stop bit.
int CharacterBits(Parity parity); // 10 at N 8 1, 11 at O 8 1 and E 8 1

// Silences are counted in characters of 11 bits, the longest framing, so a gap long enough
// at 11 bits is long enough at any framing.
constexpr int kSilenceCharacterBits = 11;

// A rate of 0 or less (a line not set) is counted as the factory rate.
constexpr int kFactoryBaudRate = 9600;

// How long `characters` characters of `bitsPerCharacter` bits take at `baudRate`, in ns.
// Every time on the line is rounded up to the next whole ns, here and nowhere else: a silence
// kept this long is never short, and a frame awaited this long has ended.
std::int64_t CharactersNs(int characters, int bitsPerCharacter, int baudRate);

// The 3.5 characters that end a frame, and that a master leaves quiet before it sends, in ns,
// rounded up as above; of 11 bits unless a framing is given (a paced reply keeps the real one).
std::int64_t SilenceNs(int baudRate, int bitsPerCharacter = kSilenceCharacterBits);

// A time in ns as whole ms, rounded up (a wait of this many ms is never short).
std::int64_t CeilMs(std::int64_t ns);

} // namespace movara
