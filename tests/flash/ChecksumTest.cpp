// The page checksum, the page-0 CRC and the page-0 checksum word.
#include "FlashFixture.h"

#include <random>

namespace orvel::test {
namespace {

// The CRC exactly as defined: bit by bit, each word from bit 31 down to bit 0.
uint32_t BitSerialPage0Crc(const uint8_t* page) {
    uint32_t r = 0xFFFFFF;
    for (uint32_t at = 0; at < 0x7FC; at += 4) {
        const uint32_t w = page[at] | page[at + 1] << 8 | page[at + 2] << 16 |
                           static_cast<uint32_t>(page[at + 3]) << 24;
        for (int i = 31; i >= 0; --i) {
            const uint32_t f = ((r >> 23) ^ (w >> i)) & 1;
            r = (r << 1) & 0xFFFFFF;
            if (f)
                r ^= 0x800063;
        }
    }
    return r;
}

TEST(Page0Crc, KnownValues) {
    std::vector<uint8_t> page(kPageSize, 0xFF);
    EXPECT_EQ(Page0Crc(page.data()), 0x451873u);
    EXPECT_EQ(BitSerialPage0Crc(page.data()), 0x451873u);
    std::fill(page.begin(), page.end(), 0x00);
    EXPECT_EQ(Page0Crc(page.data()), 0x093FD4u);
    // The last four bytes are the checksum word itself and are not covered.
    page[0x7FC] = 0x12;
    page[0x7FF] = 0x34;
    EXPECT_EQ(Page0Crc(page.data()), 0x093FD4u);
}

TEST(Page0Crc, EqualsTheBitSerialDefinition) {
    std::mt19937 random(20140417);
    std::vector<uint8_t> page(kPageSize);
    for (int round = 0; round < 300; ++round) {
        for (auto& b : page)
            b = static_cast<uint8_t>(random());
        // Sparse pages too: single bits catch a wrong lane or shift that random bytes can mask.
        if (round % 3 == 1) {
            std::fill(page.begin(), page.end(), 0x00);
            page[random() % 0x7FC] = static_cast<uint8_t>(1u << (random() % 8));
        }
        ASSERT_EQ(Page0Crc(page.data()), BitSerialPage0Crc(page.data())) << "round " << round;
    }
}

TEST(PageChecksum, SumsLittleEndianWords) {
    ResetFlashState();
    EXPECT_EQ(PageChecksum(7), 1024u * 0xFFFF);
    auto& image = Flash().FlashImage;
    image[7 * kPageSize] = 0x01;
    image[7 * kPageSize + 1] = 0x02;
    image[8 * kPageSize - 1] = 0x00;
    EXPECT_EQ(PageChecksum(7), 1022u * 0xFFFF + 0x0201 + 0x00FF);
    EXPECT_EQ(PageChecksum(6), 1024u * 0xFFFF);
    ResetFlashState();
}

struct WordCase {
    uint8_t choice;
    std::vector<uint8_t> word; // empty: the CRC of the image's page 0
};

TEST_F(FlashTest, SetPage0WordByChoice) {
    const std::vector<WordCase> cases = {
        {0, {}},
        {1, {0x00, 0x00, 0x40, 0x16}},
        {2, {0xEF, 0xBE, 0xAD, 0xDE}},
        {3, {0xFF, 0xFF, 0xFF, 0xFF}},
        {255, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const WordCase& tc : cases) {
        ASSERT_EQ(Import(HexFile({Data(0x100, Bytes(32)), Data(0x7FC, {0xEF, 0xBE, 0xAD, 0xDE})})),
                  0);
        SetPage0Word(tc.choice);
        const uint8_t* word = Flash().FlashImage.data() + 0x7FC;
        std::vector<uint8_t> expected = tc.word;
        if (expected.empty()) {
            const uint32_t crc = BitSerialPage0Crc(Flash().FlashImage.data());
            expected = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                        static_cast<uint8_t>(crc >> 16), 0x00};
        }
        EXPECT_EQ(std::vector<uint8_t>(word, word + 4), expected) << "choice " << int(tc.choice);
    }
    // Without data at 0x7FC the file's word is the erased value.
    ASSERT_EQ(Import(HexFile({Data(0x100, Bytes(32))})), 0);
    SetPage0Word(2);
    EXPECT_EQ(std::vector<uint8_t>(Flash().FlashImage.begin() + 0x7FC,
                                   Flash().FlashImage.begin() + 0x800),
              std::vector<uint8_t>(4, 0xFF));
}

} // namespace
} // namespace orvel::test
