/*
 * Checks how a Msg record becomes one line of JSON through encodeMsg and encodeLine, and how
 * decodeMsg reads such a line back or refuses it whole. Much of the work is done by tables of
 * inputs with their expected results, each walked by a loop that prints the failing case.
 * fullRecord and fullLine are the same record as a struct and as text, shared by the encoding,
 * round-trip and comparison tests, so the two have to change together. The decoding tests compare
 * records through sameFields, which is why the last test checks that comparison itself, field by
 * field. No state passes from one test to another.
 */
#include "link/msg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace orv {
namespace {

// The values are chosen so that the encoder has something to write for each field set here:
// numbers are non-zero, strings non-empty, plain flags true. Ok is false on purpose, because it is
// optional and a set false must still be written. The second monitor and the second item leave
// their trailing members empty to show that these are dropped inside arrays too. The first item
// carries a rect, which has no counterpart in fullLine and must not survive a round trip.
Msg fullRecord() {
    Msg m;
    m.T = "type";
    m.Text = "h\xc3\xa9llo \"w\"\n";
    m.Key = "ctrl+c";
    m.N = 3;
    m.Del = -2;
    m.Device = "Pixel";
    m.Token = "ab12";
    m.Code = "123456";
    m.Name = "host";
    m.ID = "id1";
    m.Port = 47321;
    m.Paused = true;
    m.Error = "bad";
    m.Sig = "s";
    m.K = "k1";
    m.Mon = 1;
    m.R = {0, 0, 1920, 1080};
    m.Fin = true;
    m.Cur = {5, -6, 1};
    m.Mons = {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};
    m.Nl = "enter";
    m.Fp = "AB:CD";
    m.Lang = "he";
    m.Ok = false;
    m.Png = "iVBO";
    m.Secret = "sec";
    m.On = true;
    m.Live = true;
    m.V = 2;
    m.Dx = -5;
    m.Dy = 7;
    m.Btn = "left";
    m.Bt = "00:11:22:33:44:55";
    m.Sw = 1920;
    m.Sh = 1080;
    m.X = 100;
    m.Y = 200;
    m.All = true;
    m.Src = "clip";
    m.Items = {{1, "OK", "button", "dialog", true, {1, 2, 3, 4}}, {2, "Name", "edit", "", false, {}}};
    m.Pid = "p1";
    m.Keep = true;
    m.Cap = "cap";
    m.Want = "on";
    m.Age = 12345;
    m.IPs = {"192.168.1.2", "10.0.0.1"};
    m.Wake = "hey";
    m.Speak = true;
    m.End = 1700000000000;
    m.Fix = "fix";
    m.Steps = {"a", "b"};
    m.Look = "halo";
    m.Au = "AAAA";
    m.Ready = "wait";
    m.Rate = 48000;
    m.Ch = 2;
    m.Size = 1024;
    m.Guide = R"({"catalog": {"v":1}, "x":[1, 2]})";
    return m;
}

// The accented letter stands in an ordinary literal between two raw ones, since a raw string would
// keep \xc3 as four characters. Within the raw parts, \" and \n are the two-character JSON escapes
// the encoder has to produce. The guide at the end keeps its uneven spacing and has no quotes
// around it, because it is embedded as a JSON value and not as a string.
const std::string fullLine =
    R"({"t":"type","text":"h)"
    "\xc3\xa9"
    R"(llo \"w\"\n","key":"ctrl+c","n":3,"del":-2,"device":"Pixel","token":"ab12","code":"123456",)"
    R"("name":"host","id":"id1","port":47321,"paused":true,"error":"bad","sig":"s","k":"k1","mon":1,)"
    R"("r":[0,0,1920,1080],"fin":true,"cur":[5,-6,1],"mons":[{"x":0,"y":0,"w":1920,"h":1080,"p":true},)"
    R"({"x":1920,"y":0,"w":1280,"h":1024}],"nl":"enter","fp":"AB:CD","lang":"he","ok":false,"png":"iVBO",)"
    R"("secret":"sec","on":true,"live":true,"v":2,"dx":-5,"dy":7,"btn":"left","bt":"00:11:22:33:44:55",)"
    R"("sw":1920,"sh":1080,"x":100,"y":200,"all":true,"src":"clip",)"
    R"("items":[{"n":1,"name":"OK","kind":"button","area":"dialog","hot":true},{"n":2,"name":"Name","kind":"edit"}],)"
    R"("pid":"p1","keep":true,"cap":"cap","want":"on","age":12345,"ips":["192.168.1.2","10.0.0.1"],"wake":"hey",)"
    R"("speak":true,"end":1700000000000,"fix":"fix","steps":["a","b"],"look":"halo","au":"AAAA","ready":"wait",)"
    R"("rate":48000,"ch":2,"size":1024,"guide":{"catalog": {"v":1}, "x":[1, 2]}})";

// Comparing whole strings makes the order of the keys part of the contract, not just their
// presence. encodeLine must add exactly one line feed to what encodeMsg returns.
TEST(MsgEncode, FullRecordHasEveryKeyInOrder) {
    EXPECT_EQ(encodeMsg(fullRecord()), fullLine);
    EXPECT_EQ(encodeLine(fullRecord()), fullLine + "\n");
}

// The key t is written even when empty, while other zero, false or empty values vanish. An array
// counts as empty only when it has no elements, so {0} gives [0] and {""} gives [""]. Inside mons
// the four numbers always appear and p only when true; inside items n, name and kind always
// appear, area and hot only when set. Ok and Live have three states: unset leaves the key out,
// while false and true are both written.
TEST(MsgEncode, EmptyValuesAreLeftOut) {
    struct Case {
        Msg m;
        std::string json;
    } cases[] = {
        {Msg{.T = "ka"}, R"({"t":"ka"})"},
        {Msg{}, R"({"t":""})"},
        {Msg{.T = "x", .Text = "", .N = 0, .Paused = false}, R"({"t":"x"})"},
        {Msg{.T = "x", .N = -1}, R"({"t":"x","n":-1})"},
        {Msg{.T = "x", .R = {0}}, R"({"t":"x","r":[0]})"},
        {Msg{.T = "x", .IPs = {""}}, R"({"t":"x","ips":[""]})"},
        {Msg{.T = "x", .Mons = {{}}}, R"({"t":"x","mons":[{"x":0,"y":0,"w":0,"h":0}]})"},
        {Msg{.T = "x", .Items = {{}}}, R"({"t":"x","items":[{"n":0,"name":"","kind":""}]})"},
        {Msg{.T = "x", .Ok = std::nullopt, .Live = std::nullopt}, R"({"t":"x"})"},
        {Msg{.T = "x", .Ok = false}, R"({"t":"x","ok":false})"},
        {Msg{.T = "x", .Ok = true}, R"({"t":"x","ok":true})"},
        {Msg{.T = "x", .Live = false}, R"({"t":"x","live":false})"},
        {Msg{.T = "x", .Live = true}, R"({"t":"x","live":true})"},
        {Msg{.T = "x", .Ok = true, .Live = false}, R"({"t":"x","ok":true,"live":false})"},
        {Msg{.T = "x", .N = std::numeric_limits<std::int64_t>::min()}, R"({"t":"x","n":-9223372036854775808})"},
        // A held guide that is not one JSON value would break the whole line.
        {Msg{.T = "x", .Guide = "{"}, R"({"t":"x"})"},
        {Msg{.T = "x", .Guide = "{} {}"}, R"({"t":"x"})"},
        {Msg{.T = "x", .Guide = "nope"}, R"({"t":"x"})"},
        {Msg{.T = "x", .Guide = "7"}, R"({"t":"x","guide":7})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeMsg(c.m), c.json) << c.json;
    // The shortest useful record still ends in a line feed, which is what separates one message
    // from the next.
    EXPECT_EQ(encodeLine(Msg{.T = "ka"}), "{\"t\":\"ka\"}\n");
}

// Each byte that cannot belong to valid UTF-8 is replaced on its own, not once per broken
// sequence: the overlong pair c0 af gives two marks, the encoded surrogate three, and f4 90 80 80,
// which lies above U+10FFFF, four. Slash and 0x7f pass unescaped. The last case puts a quote right
// after a stray byte, to show that the quote is still escaped and not swallowed as a continuation.
// The literal "a\xff" is split before the b, which would otherwise be read as another hex digit.
TEST(MsgEncode, TextsAreEscapedAndKeptValidUtf8) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes. It is valid input as well, so a
    // text that already holds it comes out unchanged.
    const std::string bad = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain / text", "\"plain / text\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xd7\xa9\xd7\x9c \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"\xd7\xa9\xd7\x9c \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
        {"a\xff"
         "b",
         "\"a" + bad + "b\""},
        {"end\xc3", "\"end" + bad + "\""},
        {"\xc0\xaf", "\"" + bad + bad + "\""},
        {"\xed\xa0\x80", "\"" + bad + bad + bad + "\""}, // an encoded surrogate
        {"\xf4\x90\x80\x80", "\"" + bad + bad + bad + bad + "\""},
        {"\x80\"", "\"" + bad + "\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeMsg(Msg{.T = c.in}), "{\"t\":" + c.out + "}") << c.out;
        // The same text goes through a string nested in an array element, so that escaping is
        // known to hold there as well as at the top level.
        EXPECT_EQ(encodeMsg(Msg{.T = "x", .Items = {{.Name = c.in}}}),
                  R"({"t":"x","items":[{"n":0,"name":)" + c.out + R"(,"kind":""}]})")
            << c.out;
    }
}

TEST(MsgDecode, AcceptedLines) {
    const std::string bad = "\xef\xbf\xbd";
    struct Case {
        std::string line;
        Msg want;
    } cases[] = {
        {R"({"t":"type","text":"hello"})", Msg{.T = "type", .Text = "hello"}},
        {"{\"t\":\"type\",\"text\":\"hello\"}\n", Msg{.T = "type", .Text = "hello"}},
        {"{\"t\":\"type\",\"text\":\"hello\"}\r\n", Msg{.T = "type", .Text = "hello"}},
        {" \t{ \"t\" : \"ka\" , \"n\" : 5 }\r\n", Msg{.T = "ka", .N = 5}},
        {R"({"t":""})", Msg{}},
        {R"({})", Msg{}},
        {R"({"text":"no kind"})", Msg{.Text = "no kind"}},
        // null reads as the empty value of every type
        {R"({"t":null,"text":null,"n":null,"paused":null,"r":null,"mons":null,"ok":null,"live":null,)"
         R"("items":null,"ips":null,"guide":null})",
         Msg{}},
        {R"({"t":"x","r":[1,null,3],"ips":["a",null],"items":[null],"mons":[null]})",
         Msg{.T = "x", .R = {1, 0, 3}, .Mons = {{}}, .Items = {{}}, .IPs = {"a", ""}}},
        {R"({"t":"x","items":[{"n":null,"name":null,"kind":"k","area":null,"hot":null}]})",
         Msg{.T = "x", .Items = {{.Kind = "k"}}}},
        // optional flags
        {R"({"t":"x","ok":false})", Msg{.T = "x", .Ok = false}},
        {R"({"t":"x","ok":true,"live":false})", Msg{.T = "x", .Ok = true, .Live = false}},
        {R"({"t":"x","live":true})", Msg{.T = "x", .Live = true}},
        // escapes
        {R"({"t":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac"})", Msg{.T = "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac"}},
        {R"({"t":"\ud83d\ude00\uD83D\uDE00"})", Msg{.T = "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"}},
        {R"({"t":"\u0000"})", Msg{.T = std::string(1, '\0')}},
        {R"({"t":"a\ud800b"})", Msg{.T = "a" + bad + "b"}},
        {R"({"t":"\udc00"})", Msg{.T = bad}},
        {R"({"t":"\ud800\u0041"})", Msg{.T = bad + "A"}},
        {R"({"t":"\ud800\ud800\udc00"})", Msg{.T = bad + "\xf0\x90\x80\x80"}},
        {R"({"\u0074":"escaped key","te\u0078t":"t2"})", Msg{.T = "escaped key", .Text = "t2"}},
        // invalid UTF-8 inside strings becomes U+FFFD
        {"{\"t\":\"a\xff\xfe"
         "b\",\"text\":\"\xc3\"}",
         Msg{.T = "a" + bad + bad + "b", .Text = bad}},
        {"{\"t\":\"\xe2\x82\"}", Msg{.T = bad + bad}},
        {"{\"t\":\"ok\",\"\xff\":1}", Msg{.T = "ok"}},
        {"{\"t\":\"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\"}", Msg{.T = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"}},
        // the last of a repeated key wins
        {R"({"t":"a","text":"one","text":"two","t":"b"})", Msg{.T = "b", .Text = "two"}},
        {R"({"t":"x","r":[1,2,3],"r":[4]})", Msg{.T = "x", .R = {4}}},
        {R"({"t":"x","ok":true,"ok":null})", Msg{.T = "x"}},
        {R"({"t":"x","items":[{"n":1,"n":2,"name":"a","name":"b"}]})", Msg{.T = "x", .Items = {{.N = 2, .Name = "b"}}}},
        // keys the record lacks, with values of every shape
        {R"({"t":"ping","zz":1})", Msg{.T = "ping"}},
        {R"({"t":"ping","a":{"b":[1,{"c":null}],"d":"\u00e9"},"e":[[],{}],"f":-1.5e-3,"g":true,"h":"x"})",
         Msg{.T = "ping"}},
        {R"({"t":"ping","T":"upper","Text":"no","tt":"no","":""})", Msg{.T = "ping"}},
        {R"({"t":"x","items":[{"n":1,"rect":{"left":1},"extra":[1.5]}],"mons":[{"x":1,"q":"?"}]})",
         Msg{.T = "x", .Mons = {{.X = 1}}, .Items = {{.N = 1}}}},
        {R"({"t":"x","n":-0})", Msg{.T = "x"}},
    };
    for (const auto& c : cases) {
        auto m = decodeMsg(c.line);
        // A fatal check, because the next line dereferences the result and a dropped line has no
        // record to look at.
        ASSERT_TRUE(m) << c.line;
        EXPECT_TRUE(m->sameFields(c.want)) << c.line << " -> " << encodeMsg(*m);
    }
}

// One fault anywhere drops the whole line; a field of the wrong type is not just left empty.
// Values under unknown keys are skipped but must still be well-formed JSON, hence the bad zz
// cases. Only the whitespace JSON names is allowed around the object, so a vertical tab, a form
// feed or a byte order mark is refused.
TEST(MsgDecode, DroppedLines) {
    // The brackets balance and the line is otherwise valid, so its nesting is the only ground for
    // dropping it. A decoder that recursed without a limit could run out of stack here.
    std::string deep = R"({"t":"x","zz":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const char* cases[] = {
        "",
        "\n",
        "null",
        "[]",
        R"("t")",
        "1",
        "true",
        "{",
        "}",
        R"({"t":"x")",
        R"({"t":"x",})",
        R"({"t":"x"}})",
        R"({"t":"x"} {})",
        R"({"t":"x"}x)",
        R"({,"t":"x"})",
        R"({"t" "x"})",
        R"({"t":"x";"n":1})",
        R"({'t':'x'})",
        R"({t:"x"})",
        R"({1:2})",
        R"({"t":"x" /* c */})",
        "\xef\xbb\xbf{\"t\":\"x\"}",
        "{\"t\":\"x\"}\v",
        "{\"t\":\"x\"}\f",
        // strings
        R"({"t":"x)",
        "{\"t\":\"a\nb\"}",
        "{\"t\":\"a\tb\"}",
        R"({"t":"\x"})",
        R"({"t":"\u12"})",
        R"({"t":"\u12g4"})",
        R"({"t":"\)",
        R"({"t":"\ud800\u12"})",
        R"({"t":"\U0041"})",
        // wrong types
        R"({"t":1})",
        R"({"t":"type","n":"5"})",
        R"({"t":"x","text":5})",
        R"({"t":"x","text":true})",
        R"({"t":"x","text":["a"]})",
        R"({"t":"x","r":{"a":1}})",
        R"({"t":"x","r":[1,"2"]})",
        R"({"t":"x","r":"1"})",
        R"({"t":"x","r":[[1]]})",
        R"({"t":"x","paused":1})",
        R"({"t":"x","paused":"true"})",
        R"({"t":"x","ok":0})",
        R"({"t":"x","live":"false"})",
        R"({"t":"x","items":[{"n":"1"}]})",
        R"({"t":"x","items":[{"name":1}]})",
        R"({"t":"x","items":[{"hot":"yes"}]})",
        R"({"t":"x","items":[1]})",
        R"({"t":"x","items":{"n":1}})",
        R"({"t":"x","mons":[{"p":1}]})",
        R"({"t":"x","mons":[{"x":1.5}]})",
        R"({"t":"x","ips":[1]})",
        R"({"t":"x","steps":"a"})",
        R"({"t":"x","cur":[true]})",
        // numbers
        R"({"t":"x","n":01})",
        R"({"t":"x","n":+1})",
        R"({"t":"x","n":1.})",
        R"({"t":"x","n":.5})",
        R"({"t":"x","n":-})",
        R"({"t":"x","n":NaN})",
        R"({"t":"x","n":Infinity})",
        R"({"t":"x","n":0x10})",
        R"({"t":"x","n":1.5})",
        R"({"t":"x","n":1e3})",
        R"({"t":"x","n":1.0})",
        R"({"t":"x","n":1E+2})",
        R"({"t":"x","zz":1.})",
        R"({"t":"x","zz":-})",
        R"({"t":"x","zz":1e})",
        R"({"t":"x","zz":00})",
        // bad syntax inside values the record skips
        R"({"t":"x","zz":[1,]})",
        R"({"t":"x","zz":{"a":}})",
        R"({"t":"x","zz":{"a" 1}})",
        R"({"t":"x","zz":tru})",
        R"({"t":"x","zz":nul})",
        R"({"t":"x","zz":"\q"})",
        R"({"t":"x","zz":{1:1}})",
        R"({"t":"x","guide":{"a":1,}})",
        R"({"t":"x","guide":[1 2]})",
        R"({"t":"x","guide":})",
        "{\"t\":\"x\",\"zz\":\"a\x01\"}",
        // stray bytes outside strings
        "{\"t\":\"x\"\xff}",
    };
    for (const char* c : cases)
        EXPECT_FALSE(decodeMsg(c)) << c;
    // Inputs with a zero byte need an explicit length, as the table above holds C strings that
    // would end at that byte. The object is 9 bytes and the tenth is the stray zero; in the next
    // check the zero sits unescaped inside a string, 11 bytes in all.
    EXPECT_FALSE(decodeMsg(std::string("{\"t\":\"x\"}\0", 10)));
    EXPECT_FALSE(decodeMsg(std::string("{\"t\":\"a\0b\"}", 11)));
    EXPECT_FALSE(decodeMsg(deep));
    EXPECT_FALSE(decodeMsg(std::string(300000, '{')));
}

// The cap counts the record's object as well, so a value may nest maxJsonDepth - 1 levels and one
// more drops the line. Both a skipped key and guide are tried, since one value is thrown away and
// the other kept as text, yet both must obey the same limit.
TEST(MsgDecode, NestingIsBoundedByTheDepthCap) {
    // The record's own object is the first level.
    auto nested = [](const char* key, int levels) {
        // With three levels and the key zz this builds {"t":"x","zz":[[[]]]}, which is four levels
        // deep in total.
        return std::string(R"({"t":"x",")") + key + "\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    for (const char* key : {"zz", "guide"}) {
        EXPECT_TRUE(decodeMsg(nested(key, maxJsonDepth - 1))) << key;
        EXPECT_FALSE(decodeMsg(nested(key, maxJsonDepth))) << key;
    }
    auto m = decodeMsg(nested("guide", maxJsonDepth - 1));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Guide, std::string(maxJsonDepth - 1, '[') + std::string(maxJsonDepth - 1, ']'));
    // The encoder leaves out a guide it does not accept as JSON, so its own check must allow the
    // same depth as the decoder's, or a guide at the limit would be read and then silently lost.
    EXPECT_EQ(encodeMsg(*m), nested("guide", maxJsonDepth - 1));
}

// Every number is tried in every place, 12 by 5. The two limits of the type must pass and their
// neighbours one step beyond must fail. 18446744073709551616 is 2 to the power 64, which unchecked
// 64-bit arithmetic would wrap to 0. A fraction or exponent is refused by its form, even where the
// value is whole, as in 1e3 and 2.0.
TEST(MsgDecode, IntegersMustBeWholeAndFitIn64Bits) {
    constexpr auto maxI = std::numeric_limits<std::int64_t>::max();
    constexpr auto minI = std::numeric_limits<std::int64_t>::min();
    struct Num {
        const char* json;
        std::optional<std::int64_t> value; // none: the line is dropped
    } nums[] = {
        {"0", 0},
        {"-7", -7},
        {"9223372036854775807", maxI},
        {"-9223372036854775808", minI},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"2.0", std::nullopt},
        {"-1E-2", std::nullopt},
    };
    // Each place an integer goes, with the number standing for @.
    struct Place {
        // Needs exactly one @, because only the first is replaced. With -7 the third place becomes
        // {"t":"x","r":[1,-7]}, and its getter reads index 1.
        const char* json;
        std::function<std::int64_t(const Msg&)> get;
    } places[] = {
        {R"({"t":"x","n":@})", [](const Msg& m) { return m.N; }},
        {R"({"t":"x","end":@})", [](const Msg& m) { return m.End; }},
        {R"({"t":"x","r":[1,@]})", [](const Msg& m) { return m.R.at(1); }},
        {R"({"t":"x","items":[{"n":@,"name":"a"}]})", [](const Msg& m) { return m.Items.at(0).N; }},
        {R"({"t":"x","mons":[{"x":1,"h":@}]})", [](const Msg& m) { return m.Mons.at(0).H; }},
    };
    for (const auto& place : places) {
        for (const auto& num : nums) {
            std::string line = place.json;
            line.replace(line.find('@'), 1, num.json);
            auto m = decodeMsg(line);
            // Compares only whether there is a record. It has to be fatal: a line wrongly accepted
            // would otherwise lead to reading an empty expected value below.
            ASSERT_EQ(m.has_value(), num.value.has_value()) << line;
            if (m) {
                EXPECT_EQ(place.get(*m), *num.value) << line;
            }
        }
    }
    // Numbers of any form are fine where the record skips them.
    for (const auto& num : nums) {
        EXPECT_TRUE(decodeMsg(std::string(R"({"t":"x","zz":)") + num.json + "}")) << num.json;
    }
}

// The guide is held as source text, so inner spaces and spellings such as 2.50 or -3e+2 come back
// untouched. Three things do change: whitespace around the value is trimmed, null becomes the
// empty string, and an invalid byte becomes U+FFFD.
TEST(MsgGuide, RawValueIsKeptByteForByte) {
    struct Case {
        std::string value;    // as the phone sends it, whitespace included
        std::string expected; // what the record holds and writes
    } cases[] = {
        {R"({"catalog":{"v":1,"groups":[]}})", R"({"catalog":{"v":1,"groups":[]}})"},
        {R"({ "a" : [ 1 , 2.50 , -3e+2 ] ,"b":{ } })", R"({ "a" : [ 1 , 2.50 , -3e+2 ] ,"b":{ } })"},
        {R"([])", R"([])"},
        {R"("a\"b\\c\u00e9\ud83d\ude00\n")", R"("a\"b\\c\u00e9\ud83d\ude00\n")"},
        {"\"\xd7\xa9\xd7\x9c\"", "\"\xd7\xa9\xd7\x9c\""},
        {R"(1.25e-7)", R"(1.25e-7)"},
        {R"(true)", R"(true)"},
        {R"(false)", R"(false)"},
        {"  \t{\"a\":1}\r\n ", R"({"a":1})"}, // the whitespace around the value is not part of it
        {R"(null)", ""},
        {"\"a\xff\"", "\"a\xef\xbf\xbd\""}, // the page must get valid UTF-8
    };
    for (const auto& c : cases) {
        // The n after the guide shows that reading goes on at the right spot once the raw value
        // ends; taking a byte too many or too few would break the line or lose the 4.
        auto m = decodeMsg(R"({"t":"guide","guide":)" + c.value + R"(,"n":4})");
        ASSERT_TRUE(m) << c.value;
        EXPECT_EQ(m->Guide, c.expected) << c.value;
        EXPECT_EQ(m->N, 4) << c.value;
        // An empty guide, here the result of null, leaves the key out. The guide comes after n in
        // the output although it came first in the input, as the encoder follows its own order.
        std::string want =
            c.expected.empty() ? R"({"t":"guide","n":4})" : R"({"t":"guide","n":4,"guide":)" + c.expected + "}";
        EXPECT_EQ(encodeMsg(*m), want) << c.value;
    }
}

TEST(MsgGuide, LineBreaksInsideTheValueNeverReachTheLine) {
    // Held as read (a guide read from a file, or a carriage return inside one line), but a line
    // break written out would cut the line in two.
    struct Case {
        // Each carriage return or line feed becomes one space, so \r\n turns into two, while a tab
        // stays. The replacement keeps the length of the value.
        std::string held, written;
    } cases[] = {
        {"[\n\t1,\r\n{\"k\": null}\n]", "[ \t1,  {\"k\": null} ]"},
        {"{\"a\":\r1}", "{\"a\": 1}"},
        {"{\"s\":\"x\\ny\"}", "{\"s\":\"x\\ny\"}"}, // an escaped line feed is text, kept as it is
    };
    for (const auto& c : cases) {
        Msg m{.T = "guide", .Guide = c.held};
        std::string line = encodeLine(m);
        EXPECT_EQ(line, R"({"t":"guide","guide":)" + c.written + "}\n") << c.held;
        // The first line break found must be the last byte, which proves there is just one and
        // that it ends the line.
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << c.held;
        auto back = decodeMsg(line);
        ASSERT_TRUE(back) << c.held;
        EXPECT_EQ(back->Guide, c.written);
    }
    // From the wire: a carriage return inside the line is whitespace of the value.
    auto m = decodeMsg("{\"t\":\"guide\",\"guide\":[1,\r2]}\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(encodeLine(*m), "{\"t\":\"guide\",\"guide\":[1, 2]}\n");
    // The record holds what its line says, so a decoded guide survives a second round trip.
    for (std::string text : {"{\"t\":\"guide\",\"guide\":{\"a\":{}\n,\"b\":1}}", "{\"t\":\"guide\",\"guide\":[1,\r2]}"}) {
        auto first = decodeMsg(text);
        ASSERT_TRUE(first);
        // The breaks must already be gone after decoding, not only after encoding. If the first
        // record still held \r where the second holds a space, the comparison below would fail.
        EXPECT_EQ(first->Guide.find_first_of("\r\n"), std::string::npos);
        auto second = decodeMsg(encodeLine(*first));
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->sameFields(*first)) << first->Guide << " / " << second->Guide;
    }
}

TEST(MsgDecode, EveryFieldOfAFullRecordSurvivesTheRoundTrip) {
    const Msg full = fullRecord();
    auto m = decodeMsg(encodeLine(full));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->sameFields(full));
    // Encoding the decoded record again checks the exact text, so this does not rest on sameFields
    // alone.
    EXPECT_EQ(encodeMsg(*m), fullLine);
    // The screen rectangle of a target stays on the PC.
    EXPECT_EQ(m->Items.at(0).rect, Target::Rect{});
}

// The fixed parts of this line take 23 bytes with the line feed, and escaping the quote and the
// backslash adds 2. A text of maxLine - 32 bytes therefore gives a line of maxLine - 7, just under
// the limit.
TEST(MsgDecode, LongestLineDecodes) {
    Msg big{.T = "type", .Text = std::string(maxLine - 32, 'a')};
    // Swaps four bytes for four: a two-byte letter, a quote and a backslash. The text keeps its
    // length while the long string also has to pass through unescaping.
    big.Text.replace(0, 4, "\xd7\xa9\"\\");
    std::string line = encodeLine(big);
    // Guards the test itself: if the encoding became shorter, the line would no longer be near the
    // limit and the test would prove little.
    EXPECT_GE(line.size(), maxLine - 20);
    auto m = decodeMsg(line);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->sameFields(big));
}

TEST(MsgSameFields, EverySerialisedFieldCountsAndNothingElse) {
    const Msg full = fullRecord();
    EXPECT_TRUE(full.sameFields(full));
    // Each entry must move one value away from what fullRecord gives it; setting Fin to true, say,
    // would change nothing and fail the test. Resetting Ok takes it from false to unset, so those
    // two must count as different. The space added to Guide shows that it is compared as text and
    // not by its JSON meaning.
    std::function<void(Msg&)> changes[] = {
        [](Msg& m) { m.T = "t2"; },
        [](Msg& m) { m.Text += "!"; },
        [](Msg& m) { m.Key.clear(); },
        [](Msg& m) { m.N++; },
        [](Msg& m) { m.Del++; },
        [](Msg& m) { m.Device += "!"; },
        [](Msg& m) { m.Token += "!"; },
        [](Msg& m) { m.Code += "!"; },
        [](Msg& m) { m.Name += "!"; },
        [](Msg& m) { m.ID += "!"; },
        [](Msg& m) { m.Port++; },
        [](Msg& m) { m.Paused = false; },
        [](Msg& m) { m.Error += "!"; },
        [](Msg& m) { m.Sig += "!"; },
        [](Msg& m) { m.K += "!"; },
        [](Msg& m) { m.Mon++; },
        [](Msg& m) { m.R.back()++; },
        [](Msg& m) { m.Fin = false; },
        [](Msg& m) { m.Cur.pop_back(); },
        [](Msg& m) { m.Mons[1].P = true; },
        [](Msg& m) { m.Nl += "!"; },
        [](Msg& m) { m.Fp += "!"; },
        [](Msg& m) { m.Lang += "!"; },
        [](Msg& m) { m.Ok.reset(); },
        [](Msg& m) { m.Png += "!"; },
        [](Msg& m) { m.Secret += "!"; },
        [](Msg& m) { m.On = false; },
        [](Msg& m) { m.Live = false; },
        [](Msg& m) { m.V++; },
        [](Msg& m) { m.Dx++; },
        [](Msg& m) { m.Dy++; },
        [](Msg& m) { m.Btn += "!"; },
        [](Msg& m) { m.Bt += "!"; },
        [](Msg& m) { m.Sw++; },
        [](Msg& m) { m.Sh++; },
        [](Msg& m) { m.X++; },
        [](Msg& m) { m.Y++; },
        [](Msg& m) { m.All = false; },
        [](Msg& m) { m.Src += "!"; },
        [](Msg& m) { m.Items[1].Area.push_back('a'); },
        [](Msg& m) { m.Items[0].Hot = false; },
        [](Msg& m) { m.Items[0].N++; },
        [](Msg& m) { m.Items[0].Name += "!"; },
        [](Msg& m) { m.Items[0].Kind += "!"; },
        [](Msg& m) { m.Items.pop_back(); },
        [](Msg& m) { m.Pid += "!"; },
        [](Msg& m) { m.Keep = false; },
        [](Msg& m) { m.Cap += "!"; },
        [](Msg& m) { m.Want += "!"; },
        [](Msg& m) { m.Age++; },
        [](Msg& m) { m.IPs[0] += "!"; },
        [](Msg& m) { m.Wake += "!"; },
        [](Msg& m) { m.Speak = false; },
        [](Msg& m) { m.End++; },
        [](Msg& m) { m.Fix += "!"; },
        [](Msg& m) { m.Steps.clear(); },
        [](Msg& m) { m.Look += "!"; },
        [](Msg& m) { m.Au += "!"; },
        [](Msg& m) { m.Ready += "!"; },
        [](Msg& m) { m.Rate++; },
        [](Msg& m) { m.Ch++; },
        [](Msg& m) { m.Size++; },
        [](Msg& m) { m.Guide += " "; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // A fresh copy for each change, so that a field sameFields overlooks cannot hide behind an
        // earlier difference.
        Msg m = full;
        changes[i](m);
        EXPECT_FALSE(m.sameFields(full)) << "change " << i;
        // Asked from the other side too, since the comparison must give the same answer whichever
        // record it is called on.
        EXPECT_FALSE(full.sameFields(m)) << "change " << i;
    }
    Msg m = full;
    // The rectangle is not part of the line, so a decoded record has a default one. If it counted,
    // a full record could never equal its own round trip.
    m.Items[0].rect = {9, 9, 9, 9};
    EXPECT_TRUE(m.sameFields(full));
}

} // namespace
} // namespace orv
