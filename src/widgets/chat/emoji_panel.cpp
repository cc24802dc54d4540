#include "widgets/chat/emoji_panel.h"

#include "theme/app_theme.h"
#include "widgets/chat/chat_header.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const QColor kSearchFill(0xEB, 0xEF, 0xF2);
constexpr int kTabBarHeight = 46;
constexpr int kEmojiPixels = 28;
constexpr int kHoldMs = 500;

struct RawEntry {
    const char16_t *glyph;
    const char *name;
    bool tones;
};
struct RawCategory {
    const char *id;
    const char16_t *icon;
    std::initializer_list<RawEntry> entries;
};

// Names follow the English Unicode names, lower-cased, for the search.
const RawCategory kCategories[] = {
    {"smileys", u"\U0001F600", {
        {u"\U0001F600", "grinning face", false},
        {u"\U0001F603", "smiling face with open mouth", false},
        {u"\U0001F604", "smiling face with open mouth and smiling eyes", false},
        {u"\U0001F601", "grinning face with smiling eyes", false},
        {u"\U0001F606", "smiling face with open mouth and tightly-closed eyes", false},
        {u"\U0001F605", "smiling face with open mouth and cold sweat", false},
        {u"\U0001F923", "rolling on the floor laughing", false},
        {u"\U0001F602", "face with tears of joy", false},
        {u"\U0001F642", "slightly smiling face", false},
        {u"\U0001F643", "upside-down face", false},
        {u"\U0001F609", "winking face", false},
        {u"\U0001F60A", "smiling face with smiling eyes", false},
        {u"\U0001F607", "smiling face with halo", false},
        {u"\U0001F970", "smiling face with smiling eyes and three hearts", false},
        {u"\U0001F60D", "smiling face with heart-shaped eyes", false},
        {u"\U0001F929", "grinning face with star eyes", false},
        {u"\U0001F618", "face throwing a kiss", false},
        {u"\U0001F617", "kissing face", false},
        {u"\U0001F61A", "kissing face with closed eyes", false},
        {u"\U0001F619", "kissing face with smiling eyes", false},
        {u"\U0001F60B", "face savouring delicious food", false},
        {u"\U0001F61B", "face with stuck-out tongue", false},
        {u"\U0001F61C", "face with stuck-out tongue and winking eye", false},
        {u"\U0001F92A", "grinning face with one large and one small eye", false},
        {u"\U0001F61D", "face with stuck-out tongue and tightly-closed eyes", false},
        {u"\U0001F911", "money-mouth face", false},
        {u"\U0001F917", "hugging face", false},
        {u"\U0001F92D", "smiling face with smiling eyes and hand covering mouth", false},
        {u"\U0001F92B", "face with finger covering closed lips", false},
        {u"\U0001F914", "thinking face", false},
        {u"\U0001F910", "zipper-mouth face", false},
        {u"\U0001F928", "face with one eyebrow raised", false},
        {u"\U0001F610", "neutral face", false},
        {u"\U0001F611", "expressionless face", false},
        {u"\U0001F636", "face without mouth", false},
        {u"\U0001F60F", "smirking face", false},
        {u"\U0001F612", "unamused face", false},
        {u"\U0001F644", "face with rolling eyes", false},
        {u"\U0001F62C", "grimacing face", false},
        {u"\U0001F925", "lying face", false},
        {u"\U0001F60C", "relieved face", false},
        {u"\U0001F614", "pensive face", false},
        {u"\U0001F62A", "sleepy face", false},
        {u"\U0001F924", "drooling face", false},
        {u"\U0001F634", "sleeping face", false},
        {u"\U0001F637", "face with medical mask", false},
        {u"\U0001F912", "face with thermometer", false},
        {u"\U0001F915", "face with head-bandage", false},
        {u"\U0001F922", "nauseated face", false},
        {u"\U0001F92E", "face with open mouth vomiting", false},
        {u"\U0001F927", "sneezing face", false},
        {u"\U0001F975", "overheated face", false},
        {u"\U0001F976", "freezing face", false},
        {u"\U0001F974", "face with uneven eyes and wavy mouth", false},
        {u"\U0001F635", "dizzy face", false},
        {u"\U0001F92F", "shocked face with exploding head", false},
        {u"\U0001F920", "face with cowboy hat", false},
        {u"\U0001F973", "face with party horn and party hat", false},
        {u"\U0001F60E", "smiling face with sunglasses", false},
        {u"\U0001F913", "nerd face", false},
        {u"\U0001F9D0", "face with monocle", false},
        {u"\U0001F615", "confused face", false},
        {u"\U0001F61F", "worried face", false},
        {u"\U0001F641", "slightly frowning face", false},
        {u"\U0001F62E", "face with open mouth", false},
        {u"\U0001F62F", "hushed face", false},
        {u"\U0001F632", "astonished face", false},
        {u"\U0001F633", "flushed face", false},
        {u"\U0001F97A", "face with pleading eyes", false},
        {u"\U0001F626", "frowning face with open mouth", false},
        {u"\U0001F627", "anguished face", false},
        {u"\U0001F628", "fearful face", false},
        {u"\U0001F630", "face with open mouth and cold sweat", false},
        {u"\U0001F625", "disappointed but relieved face", false},
        {u"\U0001F622", "crying face", false},
        {u"\U0001F62D", "loudly crying face", false},
        {u"\U0001F631", "face screaming in fear", false},
        {u"\U0001F616", "confounded face", false},
        {u"\U0001F623", "persevering face", false},
        {u"\U0001F61E", "disappointed face", false},
        {u"\U0001F613", "face with cold sweat", false},
        {u"\U0001F629", "weary face", false},
        {u"\U0001F62B", "tired face", false},
        {u"\U0001F971", "yawning face", false},
        {u"\U0001F624", "face with look of triumph", false},
        {u"\U0001F621", "pouting face", false},
        {u"\U0001F620", "angry face", false},
        {u"\U0001F92C", "serious face with symbols covering mouth", false},
        {u"\U0001F608", "smiling face with horns", false},
        {u"\U0001F47F", "imp", false},
        {u"\U0001F480", "skull", false},
        {u"\U0001F4A9", "pile of poo", false},
        {u"\U0001F921", "clown face", false},
        {u"\U0001F479", "japanese ogre", false},
        {u"\U0001F47A", "japanese goblin", false},
        {u"\U0001F47B", "ghost", false},
        {u"\U0001F47D", "extraterrestrial alien", false},
        {u"\U0001F47E", "alien monster", false},
        {u"\U0001F916", "robot face", false},
        {u"\U0001F63A", "smiling cat face with open mouth", false},
        {u"\U0001F638", "grinning cat face with smiling eyes", false},
        {u"\U0001F639", "cat face with tears of joy", false},
        {u"\U0001F63B", "smiling cat face with heart-shaped eyes", false},
        {u"\U0001F63C", "cat face with wry smile", false},
        {u"\U0001F63D", "kissing cat face with closed eyes", false},
        {u"\U0001F640", "weary cat face", false},
        {u"\U0001F63F", "crying cat face", false},
        {u"\U0001F63E", "pouting cat face", false},
        {u"\U0001F648", "see-no-evil monkey", false},
        {u"\U0001F649", "hear-no-evil monkey", false},
        {u"\U0001F64A", "speak-no-evil monkey", false},
        {u"\U0001F48B", "kiss mark", false},
        {u"\U0001F48C", "love letter", false},
        {u"\U0001F498", "heart with arrow", false},
        {u"\U0001F49D", "heart with ribbon", false},
        {u"\U0001F496", "sparkling heart", false},
        {u"\U0001F497", "growing heart", false},
        {u"\U0001F493", "beating heart", false},
        {u"\U0001F49E", "revolving hearts", false},
        {u"\U0001F495", "two hearts", false},
        {u"\U0001F49F", "heart decoration", false},
        {u"\U0001F494", "broken heart", false},
        {u"\U0001F9E1", "orange heart", false},
        {u"\U0001F49B", "yellow heart", false},
        {u"\U0001F49A", "green heart", false},
        {u"\U0001F499", "blue heart", false},
        {u"\U0001F49C", "purple heart", false},
        {u"\U0001F90E", "brown heart", false},
        {u"\U0001F5A4", "black heart", false},
        {u"\U0001F90D", "white heart", false},
        {u"\U0001F4AF", "hundred points symbol", false},
        {u"\U0001F4A2", "anger symbol", false},
        {u"\U0001F4A5", "collision symbol", false},
        {u"\U0001F4AB", "dizzy symbol", false},
        {u"\U0001F4A6", "splashing sweat symbol", false},
        {u"\U0001F4A8", "dash symbol", false},
        {u"\U0001F4AC", "speech balloon", false},
        {u"\U0001F4AD", "thought balloon", false},
        {u"\U0001F4A4", "sleeping symbol", false},
    }},
    {"people", u"\U0001F44B", {
        {u"\U0001F44B", "waving hand sign", true},
        {u"\U0001F91A", "raised back of hand", true},
        {u"\u270B", "raised hand", true},
        {u"\U0001F596", "raised hand with part between middle and ring fingers", true},
        {u"\U0001F44C", "ok hand sign", true},
        {u"\U0001F90C", "pinched fingers", true},
        {u"\U0001F90F", "pinching hand", true},
        {u"\U0001F91E", "hand with index and middle fingers crossed", true},
        {u"\U0001F91F", "i love you hand sign", true},
        {u"\U0001F918", "sign of the horns", true},
        {u"\U0001F919", "call me hand", true},
        {u"\U0001F448", "white left pointing backhand index", true},
        {u"\U0001F449", "white right pointing backhand index", true},
        {u"\U0001F446", "white up pointing backhand index", true},
        {u"\U0001F595", "reversed hand with middle finger extended", true},
        {u"\U0001F447", "white down pointing backhand index", true},
        {u"\U0001F44D", "thumbs up sign", true},
        {u"\U0001F44E", "thumbs down sign", true},
        {u"\u270A", "raised fist", true},
        {u"\U0001F44A", "fisted hand sign", true},
        {u"\U0001F91B", "left-facing fist", true},
        {u"\U0001F91C", "right-facing fist", true},
        {u"\U0001F44F", "clapping hands sign", true},
        {u"\U0001F64C", "person raising both hands in celebration", true},
        {u"\U0001F450", "open hands sign", true},
        {u"\U0001F932", "palms up together", true},
        {u"\U0001F91D", "handshake", false},
        {u"\U0001F64F", "person with folded hands", true},
        {u"\U0001F485", "nail polish", true},
        {u"\U0001F933", "selfie", true},
        {u"\U0001F4AA", "flexed biceps", true},
        {u"\U0001F9BE", "mechanical arm", false},
        {u"\U0001F9B5", "leg", true},
        {u"\U0001F9B6", "foot", true},
        {u"\U0001F442", "ear", true},
        {u"\U0001F9BB", "ear with hearing aid", true},
        {u"\U0001F443", "nose", true},
        {u"\U0001F9E0", "brain", false},
        {u"\U0001F440", "eyes", false},
        {u"\U0001F445", "tongue", false},
        {u"\U0001F444", "mouth", false},
        {u"\U0001F476", "baby", true},
        {u"\U0001F9D2", "child", true},
        {u"\U0001F466", "boy", true},
        {u"\U0001F467", "girl", true},
        {u"\U0001F9D1", "adult", true},
        {u"\U0001F471", "person with blond hair", true},
        {u"\U0001F468", "man", true},
        {u"\U0001F9D4", "bearded person", true},
        {u"\U0001F469", "woman", true},
        {u"\U0001F9D3", "older adult", true},
        {u"\U0001F474", "older man", true},
        {u"\U0001F475", "older woman", true},
        {u"\U0001F64D", "person frowning", true},
        {u"\U0001F64E", "person with pouting face", true},
        {u"\U0001F645", "face with no good gesture", true},
        {u"\U0001F646", "face with ok gesture", true},
        {u"\U0001F481", "information desk person", true},
        {u"\U0001F64B", "happy person raising one hand", true},
        {u"\U0001F9CF", "deaf person", true},
        {u"\U0001F647", "person bowing deeply", true},
        {u"\U0001F926", "face palm", true},
        {u"\U0001F937", "shrug", true},
        {u"\U0001F46E", "police officer", true},
        {u"\U0001F482", "guardsman", true},
        {u"\U0001F977", "ninja", true},
        {u"\U0001F477", "construction worker", true},
        {u"\U0001F934", "prince", true},
        {u"\U0001F478", "princess", true},
        {u"\U0001F473", "man with turban", true},
        {u"\U0001F472", "man with gua pi mao", true},
        {u"\U0001F9D5", "person with headscarf", true},
        {u"\U0001F935", "man in tuxedo", true},
        {u"\U0001F470", "bride with veil", true},
        {u"\U0001F930", "pregnant woman", true},
        {u"\U0001F931", "breast-feeding", true},
        {u"\U0001F47C", "baby angel", true},
        {u"\U0001F385", "father christmas", true},
        {u"\U0001F936", "mother christmas", true},
        {u"\U0001F9B8", "superhero", true},
        {u"\U0001F9B9", "supervillain", true},
        {u"\U0001F9D9", "mage", true},
        {u"\U0001F9DA", "fairy", true},
        {u"\U0001F9DB", "vampire", true},
        {u"\U0001F9DC", "merperson", true},
        {u"\U0001F9DD", "elf", true},
        {u"\U0001F9DE", "genie", false},
        {u"\U0001F9DF", "zombie", false},
        {u"\U0001F486", "face massage", true},
        {u"\U0001F487", "haircut", true},
        {u"\U0001F6B6", "pedestrian", true},
        {u"\U0001F9CD", "standing person", true},
        {u"\U0001F9CE", "kneeling person", true},
        {u"\U0001F3C3", "runner", true},
        {u"\U0001F483", "dancer", true},
        {u"\U0001F57A", "man dancing", true},
        {u"\U0001F46F", "woman with bunny ears", false},
        {u"\U0001F9D6", "person in steamy room", true},
        {u"\U0001F9D7", "person climbing", true},
        {u"\U0001F93A", "fencer", false},
        {u"\U0001F3C7", "horse racing", true},
        {u"\U0001F3C2", "snowboarder", true},
        {u"\U0001F3C4", "surfer", true},
        {u"\U0001F6A3", "rowboat", true},
        {u"\U0001F3CA", "swimmer", true},
        {u"\U0001F6B4", "bicyclist", true},
        {u"\U0001F6B5", "mountain bicyclist", true},
        {u"\U0001F938", "person doing cartwheel", true},
        {u"\U0001F93C", "wrestlers", false},
        {u"\U0001F93D", "water polo", true},
        {u"\U0001F93E", "handball", true},
        {u"\U0001F939", "juggling", true},
        {u"\U0001F9D8", "person in lotus position", true},
        {u"\U0001F6C0", "bath", true},
        {u"\U0001F6CC", "sleeping accommodation", true},
        {u"\U0001F46D", "two women holding hands", false},
        {u"\U0001F46B", "man and woman holding hands", false},
        {u"\U0001F46C", "two men holding hands", false},
        {u"\U0001F48F", "kiss", false},
        {u"\U0001F491", "couple with heart", false},
        {u"\U0001F46A", "family", false},
    }},
    {"animals", u"\U0001F43B", {
        {u"\U0001F435", "monkey face", false},
        {u"\U0001F412", "monkey", false},
        {u"\U0001F98D", "gorilla", false},
        {u"\U0001F9A7", "orangutan", false},
        {u"\U0001F436", "dog face", false},
        {u"\U0001F415", "dog", false},
        {u"\U0001F9AE", "guide dog", false},
        {u"\U0001F429", "poodle", false},
        {u"\U0001F43A", "wolf face", false},
        {u"\U0001F98A", "fox face", false},
        {u"\U0001F99D", "raccoon", false},
        {u"\U0001F431", "cat face", false},
        {u"\U0001F408", "cat", false},
        {u"\U0001F981", "lion face", false},
        {u"\U0001F42F", "tiger face", false},
        {u"\U0001F405", "tiger", false},
        {u"\U0001F406", "leopard", false},
        {u"\U0001F434", "horse face", false},
        {u"\U0001F40E", "horse", false},
        {u"\U0001F984", "unicorn face", false},
        {u"\U0001F993", "zebra face", false},
        {u"\U0001F98C", "deer", false},
        {u"\U0001F42E", "cow face", false},
        {u"\U0001F402", "ox", false},
        {u"\U0001F403", "water buffalo", false},
        {u"\U0001F404", "cow", false},
        {u"\U0001F437", "pig face", false},
        {u"\U0001F416", "pig", false},
        {u"\U0001F417", "boar", false},
        {u"\U0001F43D", "pig nose", false},
        {u"\U0001F40F", "ram", false},
        {u"\U0001F411", "sheep", false},
        {u"\U0001F410", "goat", false},
        {u"\U0001F42A", "dromedary camel", false},
        {u"\U0001F42B", "bactrian camel", false},
        {u"\U0001F999", "llama", false},
        {u"\U0001F992", "giraffe face", false},
        {u"\U0001F418", "elephant", false},
        {u"\U0001F98F", "rhinoceros", false},
        {u"\U0001F99B", "hippopotamus", false},
        {u"\U0001F42D", "mouse face", false},
        {u"\U0001F401", "mouse", false},
        {u"\U0001F400", "rat", false},
        {u"\U0001F439", "hamster face", false},
        {u"\U0001F430", "rabbit face", false},
        {u"\U0001F407", "rabbit", false},
        {u"\U0001F994", "hedgehog", false},
        {u"\U0001F987", "bat", false},
        {u"\U0001F43B", "bear face", false},
        {u"\U0001F428", "koala", false},
        {u"\U0001F43C", "panda face", false},
        {u"\U0001F9A5", "sloth", false},
        {u"\U0001F9A6", "otter", false},
        {u"\U0001F9A8", "skunk", false},
        {u"\U0001F998", "kangaroo", false},
        {u"\U0001F9A1", "badger", false},
        {u"\U0001F43E", "paw prints", false},
        {u"\U0001F983", "turkey", false},
        {u"\U0001F414", "chicken", false},
        {u"\U0001F413", "rooster", false},
        {u"\U0001F423", "hatching chick", false},
        {u"\U0001F424", "baby chick", false},
        {u"\U0001F425", "front-facing baby chick", false},
        {u"\U0001F426", "bird", false},
        {u"\U0001F427", "penguin", false},
        {u"\U0001F985", "eagle", false},
        {u"\U0001F986", "duck", false},
        {u"\U0001F9A2", "swan", false},
        {u"\U0001F989", "owl", false},
        {u"\U0001F9A9", "flamingo", false},
        {u"\U0001F99A", "peacock", false},
        {u"\U0001F99C", "parrot", false},
        {u"\U0001F438", "frog face", false},
        {u"\U0001F40A", "crocodile", false},
        {u"\U0001F422", "turtle", false},
        {u"\U0001F98E", "lizard", false},
        {u"\U0001F40D", "snake", false},
        {u"\U0001F432", "dragon face", false},
        {u"\U0001F409", "dragon", false},
        {u"\U0001F995", "sauropod", false},
        {u"\U0001F996", "t-rex", false},
        {u"\U0001F433", "spouting whale", false},
        {u"\U0001F40B", "whale", false},
        {u"\U0001F42C", "dolphin", false},
        {u"\U0001F41F", "fish", false},
        {u"\U0001F420", "tropical fish", false},
        {u"\U0001F421", "blowfish", false},
        {u"\U0001F988", "shark", false},
        {u"\U0001F419", "octopus", false},
        {u"\U0001F41A", "spiral shell", false},
        {u"\U0001F40C", "snail", false},
        {u"\U0001F98B", "butterfly", false},
        {u"\U0001F41B", "bug", false},
        {u"\U0001F41C", "ant", false},
        {u"\U0001F41D", "honeybee", false},
        {u"\U0001F41E", "lady beetle", false},
        {u"\U0001F997", "cricket", false},
        {u"\U0001F982", "scorpion", false},
        {u"\U0001F99F", "mosquito", false},
        {u"\U0001F9A0", "microbe", false},
        {u"\U0001F490", "bouquet", false},
        {u"\U0001F338", "cherry blossom", false},
        {u"\U0001F4AE", "white flower", false},
        {u"\U0001F339", "rose", false},
        {u"\U0001F940", "wilted flower", false},
        {u"\U0001F33A", "hibiscus", false},
        {u"\U0001F33B", "sunflower", false},
        {u"\U0001F33C", "blossom", false},
        {u"\U0001F337", "tulip", false},
        {u"\U0001F331", "seedling", false},
        {u"\U0001F332", "evergreen tree", false},
        {u"\U0001F333", "deciduous tree", false},
        {u"\U0001F334", "palm tree", false},
        {u"\U0001F335", "cactus", false},
        {u"\U0001F33E", "ear of rice", false},
        {u"\U0001F33F", "herb", false},
        {u"\U0001F340", "four leaf clover", false},
        {u"\U0001F341", "maple leaf", false},
        {u"\U0001F342", "fallen leaf", false},
        {u"\U0001F343", "leaf fluttering in wind", false},
        {u"\U0001F344", "mushroom", false},
        {u"\U0001F330", "chestnut", false},
        {u"\U0001F30D", "earth globe europe-africa", false},
        {u"\U0001F30E", "earth globe americas", false},
        {u"\U0001F30F", "earth globe asia-australia", false},
        {u"\U0001F311", "new moon symbol", false},
        {u"\U0001F312", "waxing crescent moon symbol", false},
        {u"\U0001F313", "first quarter moon symbol", false},
        {u"\U0001F314", "waxing gibbous moon symbol", false},
        {u"\U0001F315", "full moon symbol", false},
        {u"\U0001F319", "crescent moon", false},
        {u"\U0001F31A", "new moon with face", false},
        {u"\U0001F31B", "first quarter moon with face", false},
        {u"\U0001F31C", "last quarter moon with face", false},
        {u"\U0001F31D", "full moon with face", false},
        {u"\U0001F31E", "sun with face", false},
        {u"\u2B50", "white medium star", false},
        {u"\U0001F31F", "glowing star", false},
        {u"\U0001F320", "shooting star", false},
        {u"\U0001F308", "rainbow", false},
        {u"\U0001F525", "fire", false},
        {u"\U0001F4A7", "droplet", false},
        {u"\U0001F30A", "water wave", false},
    }},
    {"food", u"\U0001F354", {
        {u"\U0001F347", "grapes", false},
        {u"\U0001F348", "melon", false},
        {u"\U0001F349", "watermelon", false},
        {u"\U0001F34A", "tangerine", false},
        {u"\U0001F34B", "lemon", false},
        {u"\U0001F34C", "banana", false},
        {u"\U0001F34D", "pineapple", false},
        {u"\U0001F96D", "mango", false},
        {u"\U0001F34E", "red apple", false},
        {u"\U0001F34F", "green apple", false},
        {u"\U0001F350", "pear", false},
        {u"\U0001F351", "peach", false},
        {u"\U0001F352", "cherries", false},
        {u"\U0001F353", "strawberry", false},
        {u"\U0001F95D", "kiwifruit", false},
        {u"\U0001F345", "tomato", false},
        {u"\U0001F965", "coconut", false},
        {u"\U0001F951", "avocado", false},
        {u"\U0001F346", "aubergine", false},
        {u"\U0001F954", "potato", false},
        {u"\U0001F955", "carrot", false},
        {u"\U0001F33D", "ear of maize", false},
        {u"\U0001F952", "cucumber", false},
        {u"\U0001F96C", "leafy green", false},
        {u"\U0001F966", "broccoli", false},
        {u"\U0001F9C4", "garlic", false},
        {u"\U0001F9C5", "onion", false},
        {u"\U0001F95C", "peanuts", false},
        {u"\U0001F35E", "bread", false},
        {u"\U0001F950", "croissant", false},
        {u"\U0001F956", "baguette bread", false},
        {u"\U0001F968", "pretzel", false},
        {u"\U0001F96F", "bagel", false},
        {u"\U0001F95E", "pancakes", false},
        {u"\U0001F9C7", "waffle", false},
        {u"\U0001F9C0", "cheese wedge", false},
        {u"\U0001F356", "meat on bone", false},
        {u"\U0001F357", "poultry leg", false},
        {u"\U0001F969", "cut of meat", false},
        {u"\U0001F953", "bacon", false},
        {u"\U0001F354", "hamburger", false},
        {u"\U0001F35F", "french fries", false},
        {u"\U0001F355", "slice of pizza", false},
        {u"\U0001F32D", "hot dog", false},
        {u"\U0001F96A", "sandwich", false},
        {u"\U0001F32E", "taco", false},
        {u"\U0001F32F", "burrito", false},
        {u"\U0001F959", "stuffed flatbread", false},
        {u"\U0001F9C6", "falafel", false},
        {u"\U0001F95A", "egg", false},
        {u"\U0001F373", "cooking", false},
        {u"\U0001F958", "shallow pan of food", false},
        {u"\U0001F372", "pot of food", false},
        {u"\U0001F963", "bowl with spoon", false},
        {u"\U0001F957", "green salad", false},
        {u"\U0001F37F", "popcorn", false},
        {u"\U0001F9C8", "butter", false},
        {u"\U0001F9C2", "salt shaker", false},
        {u"\U0001F96B", "canned food", false},
        {u"\U0001F371", "bento box", false},
        {u"\U0001F358", "rice cracker", false},
        {u"\U0001F359", "rice ball", false},
        {u"\U0001F35A", "cooked rice", false},
        {u"\U0001F35B", "curry and rice", false},
        {u"\U0001F35C", "steaming bowl", false},
        {u"\U0001F35D", "spaghetti", false},
        {u"\U0001F360", "roasted sweet potato", false},
        {u"\U0001F362", "oden", false},
        {u"\U0001F363", "sushi", false},
        {u"\U0001F364", "fried shrimp", false},
        {u"\U0001F365", "fish cake with swirl design", false},
        {u"\U0001F96E", "moon cake", false},
        {u"\U0001F361", "dango", false},
        {u"\U0001F95F", "dumpling", false},
        {u"\U0001F960", "fortune cookie", false},
        {u"\U0001F961", "takeout box", false},
        {u"\U0001F980", "crab", false},
        {u"\U0001F99E", "lobster", false},
        {u"\U0001F990", "shrimp", false},
        {u"\U0001F991", "squid", false},
        {u"\U0001F9AA", "oyster", false},
        {u"\U0001F366", "soft ice cream", false},
        {u"\U0001F367", "shaved ice", false},
        {u"\U0001F368", "ice cream", false},
        {u"\U0001F369", "doughnut", false},
        {u"\U0001F36A", "cookie", false},
        {u"\U0001F382", "birthday cake", false},
        {u"\U0001F370", "shortcake", false},
        {u"\U0001F9C1", "cupcake", false},
        {u"\U0001F967", "pie", false},
        {u"\U0001F36B", "chocolate bar", false},
        {u"\U0001F36C", "candy", false},
        {u"\U0001F36D", "lollipop", false},
        {u"\U0001F36E", "custard", false},
        {u"\U0001F36F", "honey pot", false},
        {u"\U0001F37C", "baby bottle", false},
        {u"\U0001F95B", "glass of milk", false},
        {u"\U0001F375", "teacup without handle", false},
        {u"\U0001F376", "sake bottle and cup", false},
        {u"\U0001F37E", "bottle with popping cork", false},
        {u"\U0001F377", "wine glass", false},
        {u"\U0001F378", "cocktail glass", false},
        {u"\U0001F379", "tropical drink", false},
        {u"\U0001F37A", "beer mug", false},
        {u"\U0001F37B", "clinking beer mugs", false},
        {u"\U0001F942", "clinking glasses", false},
        {u"\U0001F943", "tumbler glass", false},
        {u"\U0001F964", "cup with straw", false},
        {u"\U0001F9C3", "beverage box", false},
        {u"\U0001F9C9", "mate drink", false},
        {u"\U0001F9CA", "ice cube", false},
        {u"\U0001F962", "chopsticks", false},
        {u"\U0001F374", "fork and knife", false},
        {u"\U0001F944", "spoon", false},
        {u"\U0001F52A", "hocho", false},
        {u"\U0001F3FA", "amphora", false},
    }},
    {"activity", u"\u26BD", {
        {u"\U0001F383", "jack-o-lantern", false},
        {u"\U0001F384", "christmas tree", false},
        {u"\U0001F386", "fireworks", false},
        {u"\U0001F387", "firework sparkler", false},
        {u"\U0001F9E8", "firecracker", false},
        {u"\u2728", "sparkles", false},
        {u"\U0001F388", "balloon", false},
        {u"\U0001F389", "party popper", false},
        {u"\U0001F38A", "confetti ball", false},
        {u"\U0001F38B", "tanabata tree", false},
        {u"\U0001F38D", "pine decoration", false},
        {u"\U0001F38E", "japanese dolls", false},
        {u"\U0001F38F", "carp streamer", false},
        {u"\U0001F390", "wind chime", false},
        {u"\U0001F391", "moon viewing ceremony", false},
        {u"\U0001F9E7", "red gift envelope", false},
        {u"\U0001F380", "ribbon", false},
        {u"\U0001F381", "wrapped present", false},
        {u"\U0001F3AB", "ticket", false},
        {u"\U0001F3C6", "trophy", false},
        {u"\U0001F3C5", "sports medal", false},
        {u"\U0001F947", "first place medal", false},
        {u"\U0001F948", "second place medal", false},
        {u"\U0001F949", "third place medal", false},
        {u"\u26BD", "soccer ball", false},
        {u"\u26BE", "baseball", false},
        {u"\U0001F94E", "softball", false},
        {u"\U0001F3C0", "basketball and hoop", false},
        {u"\U0001F3D0", "volleyball", false},
        {u"\U0001F3C8", "american football", false},
        {u"\U0001F3C9", "rugby football", false},
        {u"\U0001F3BE", "tennis racquet and ball", false},
        {u"\U0001F94F", "flying disc", false},
        {u"\U0001F3B3", "bowling", false},
        {u"\U0001F3CF", "cricket bat and ball", false},
        {u"\U0001F3D1", "field hockey stick and ball", false},
        {u"\U0001F3D2", "ice hockey stick and puck", false},
        {u"\U0001F94D", "lacrosse stick and ball", false},
        {u"\U0001F3D3", "table tennis paddle and ball", false},
        {u"\U0001F3F8", "badminton racquet and shuttlecock", false},
        {u"\U0001F94A", "boxing glove", false},
        {u"\U0001F94B", "martial arts uniform", false},
        {u"\U0001F945", "goal net", false},
        {u"\u26F3", "flag in hole", false},
        {u"\U0001F3A3", "fishing pole and fish", false},
        {u"\U0001F93F", "diving mask", false},
        {u"\U0001F3BD", "running shirt with sash", false},
        {u"\U0001F3BF", "ski and ski boot", false},
        {u"\U0001F6F7", "sled", false},
        {u"\U0001F94C", "curling stone", false},
        {u"\U0001F3AF", "direct hit", false},
        {u"\U0001FA80", "yo-yo", false},
        {u"\U0001FA81", "kite", false},
        {u"\U0001F3B1", "billiards", false},
        {u"\U0001F52E", "crystal ball", false},
        {u"\U0001F9FF", "nazar amulet", false},
        {u"\U0001F3AE", "video game", false},
        {u"\U0001F3B0", "slot machine", false},
        {u"\U0001F3B2", "game die", false},
        {u"\U0001F9E9", "jigsaw puzzle piece", false},
        {u"\U0001F9F8", "teddy bear", false},
        {u"\U0001F0CF", "playing card black joker", false},
        {u"\U0001F004", "mahjong tile red dragon", false},
        {u"\U0001F3B4", "flower playing cards", false},
        {u"\U0001F3AD", "performing arts", false},
        {u"\U0001F3A8", "artist palette", false},
        {u"\U0001F9F5", "spool of thread", false},
        {u"\U0001F9F6", "ball of yarn", false},
        {u"\U0001F3A4", "microphone", false},
        {u"\U0001F3A7", "headphone", false},
        {u"\U0001F3B7", "saxophone", false},
        {u"\U0001F3B8", "guitar", false},
        {u"\U0001F3B9", "musical keyboard", false},
        {u"\U0001F3BA", "trumpet", false},
        {u"\U0001F3BB", "violin", false},
        {u"\U0001F941", "drum with drumsticks", false},
        {u"\U0001F3AC", "clapper board", false},
        {u"\U0001F3F9", "bow and arrow", false},
    }},
    {"travel", u"\U0001F697", {
        {u"\U0001F682", "steam locomotive", false},
        {u"\U0001F683", "railway car", false},
        {u"\U0001F684", "high-speed train", false},
        {u"\U0001F685", "high-speed train with bullet nose", false},
        {u"\U0001F686", "train", false},
        {u"\U0001F687", "metro", false},
        {u"\U0001F688", "light rail", false},
        {u"\U0001F689", "station", false},
        {u"\U0001F68A", "tram", false},
        {u"\U0001F69D", "monorail", false},
        {u"\U0001F69E", "mountain railway", false},
        {u"\U0001F68B", "tram car", false},
        {u"\U0001F68C", "bus", false},
        {u"\U0001F68D", "oncoming bus", false},
        {u"\U0001F68E", "trolleybus", false},
        {u"\U0001F690", "minibus", false},
        {u"\U0001F691", "ambulance", false},
        {u"\U0001F692", "fire engine", false},
        {u"\U0001F693", "police car", false},
        {u"\U0001F694", "oncoming police car", false},
        {u"\U0001F695", "taxi", false},
        {u"\U0001F696", "oncoming taxi", false},
        {u"\U0001F697", "automobile", false},
        {u"\U0001F698", "oncoming automobile", false},
        {u"\U0001F699", "recreational vehicle", false},
        {u"\U0001F69A", "delivery truck", false},
        {u"\U0001F69B", "articulated lorry", false},
        {u"\U0001F69C", "tractor", false},
        {u"\U0001F6F5", "motor scooter", false},
        {u"\U0001F9BD", "manual wheelchair", false},
        {u"\U0001F9BC", "motorized wheelchair", false},
        {u"\U0001F6FA", "auto rickshaw", false},
        {u"\U0001F6B2", "bicycle", false},
        {u"\U0001F6F4", "scooter", false},
        {u"\U0001F6F9", "skateboard", false},
        {u"\U0001F68F", "bus stop", false},
        {u"\U0001F6A8", "police cars revolving light", false},
        {u"\U0001F6A5", "horizontal traffic light", false},
        {u"\U0001F6A6", "vertical traffic light", false},
        {u"\U0001F6D1", "octagonal sign", false},
        {u"\U0001F6A7", "construction sign", false},
        {u"\u2693", "anchor", false},
        {u"\u26F5", "sailboat", false},
        {u"\U0001F6F6", "canoe", false},
        {u"\U0001F6A4", "speedboat", false},
        {u"\U0001F6A2", "ship", false},
        {u"\U0001F6EB", "airplane departure", false},
        {u"\U0001F6EC", "airplane arriving", false},
        {u"\U0001FA82", "parachute", false},
        {u"\U0001F4BA", "seat", false},
        {u"\U0001F681", "helicopter", false},
        {u"\U0001F69F", "suspension railway", false},
        {u"\U0001F6A0", "mountain cableway", false},
        {u"\U0001F6A1", "aerial tramway", false},
        {u"\U0001F680", "rocket", false},
        {u"\U0001F6F8", "flying saucer", false},
        {u"\U0001F310", "globe with meridians", false},
        {u"\U0001F5FE", "silhouette of japan", false},
        {u"\U0001F30B", "volcano", false},
        {u"\U0001F5FB", "mount fuji", false},
        {u"\U0001F3E0", "house building", false},
        {u"\U0001F3E1", "house with garden", false},
        {u"\U0001F3E2", "office building", false},
        {u"\U0001F3E3", "japanese post office", false},
        {u"\U0001F3E4", "european post office", false},
        {u"\U0001F3E5", "hospital", false},
        {u"\U0001F3E6", "bank", false},
        {u"\U0001F3E8", "hotel", false},
        {u"\U0001F3E9", "love hotel", false},
        {u"\U0001F3EA", "convenience store", false},
        {u"\U0001F3EB", "school", false},
        {u"\U0001F3EC", "department store", false},
        {u"\U0001F3ED", "factory", false},
        {u"\U0001F3EF", "japanese castle", false},
        {u"\U0001F3F0", "european castle", false},
        {u"\U0001F492", "wedding", false},
        {u"\U0001F5FC", "tokyo tower", false},
        {u"\U0001F5FD", "statue of liberty", false},
        {u"\u26EA", "church", false},
        {u"\U0001F54C", "mosque", false},
        {u"\U0001F6D5", "hindu temple", false},
        {u"\U0001F54D", "synagogue", false},
        {u"\U0001F54B", "kaaba", false},
        {u"\u26F2", "fountain", false},
        {u"\u26FA", "tent", false},
        {u"\U0001F301", "foggy", false},
        {u"\U0001F303", "night with stars", false},
        {u"\U0001F304", "sunrise over mountains", false},
        {u"\U0001F305", "sunrise", false},
        {u"\U0001F306", "cityscape at dusk", false},
        {u"\U0001F307", "sunset over buildings", false},
        {u"\U0001F309", "bridge at night", false},
        {u"\U0001F3A0", "carousel horse", false},
        {u"\U0001F3A1", "ferris wheel", false},
        {u"\U0001F3A2", "roller coaster", false},
        {u"\U0001F488", "barber pole", false},
        {u"\U0001F3AA", "circus tent", false},
        {u"\u231B", "hourglass", false},
        {u"\u23F3", "hourglass with flowing sand", false},
        {u"\u231A", "watch", false},
        {u"\u23F0", "alarm clock", false},
        {u"\U0001F550", "clock face one oclock", false},
        {u"\U0001F300", "cyclone", false},
        {u"\U0001F302", "closed umbrella", false},
        {u"\u2614", "umbrella with rain drops", false},
        {u"\u26A1", "high voltage sign", false},
        {u"\u26C4", "snowman without snow", false},
    }},
    {"objects", u"\U0001F4A1", {
        {u"\U0001F453", "eyeglasses", false},
        {u"\U0001F97D", "goggles", false},
        {u"\U0001F97C", "lab coat", false},
        {u"\U0001F9BA", "safety vest", false},
        {u"\U0001F454", "necktie", false},
        {u"\U0001F455", "t-shirt", false},
        {u"\U0001F456", "jeans", false},
        {u"\U0001F9E3", "scarf", false},
        {u"\U0001F9E4", "gloves", false},
        {u"\U0001F9E5", "coat", false},
        {u"\U0001F9E6", "socks", false},
        {u"\U0001F457", "dress", false},
        {u"\U0001F458", "kimono", false},
        {u"\U0001F97B", "sari", false},
        {u"\U0001FA71", "one-piece swimsuit", false},
        {u"\U0001FA72", "briefs", false},
        {u"\U0001FA73", "shorts", false},
        {u"\U0001F459", "bikini", false},
        {u"\U0001F45A", "womans clothes", false},
        {u"\U0001F45B", "purse", false},
        {u"\U0001F45C", "handbag", false},
        {u"\U0001F45D", "pouch", false},
        {u"\U0001F392", "school satchel", false},
        {u"\U0001F45E", "mans shoe", false},
        {u"\U0001F45F", "athletic shoe", false},
        {u"\U0001F97E", "hiking boot", false},
        {u"\U0001F97F", "flat shoe", false},
        {u"\U0001F460", "high-heeled shoe", false},
        {u"\U0001F461", "womans sandal", false},
        {u"\U0001FA70", "ballet shoes", false},
        {u"\U0001F462", "womans boots", false},
        {u"\U0001F451", "crown", false},
        {u"\U0001F452", "womans hat", false},
        {u"\U0001F3A9", "top hat", false},
        {u"\U0001F393", "graduation cap", false},
        {u"\U0001F9E2", "billed cap", false},
        {u"\U0001F4FF", "prayer beads", false},
        {u"\U0001F484", "lipstick", false},
        {u"\U0001F48D", "ring", false},
        {u"\U0001F48E", "gem stone", false},
        {u"\U0001F507", "speaker with cancellation stroke", false},
        {u"\U0001F508", "speaker", false},
        {u"\U0001F509", "speaker with one sound wave", false},
        {u"\U0001F50A", "speaker with three sound waves", false},
        {u"\U0001F4E2", "public address loudspeaker", false},
        {u"\U0001F4E3", "cheering megaphone", false},
        {u"\U0001F4EF", "postal horn", false},
        {u"\U0001F514", "bell", false},
        {u"\U0001F515", "bell with cancellation stroke", false},
        {u"\U0001F3BC", "musical score", false},
        {u"\U0001F3B5", "musical note", false},
        {u"\U0001F3B6", "multiple musical notes", false},
        {u"\U0001F4FB", "radio", false},
        {u"\U0001F4F1", "mobile phone", false},
        {u"\U0001F4F2", "mobile phone with rightwards arrow at left", false},
        {u"\U0001F4DE", "telephone receiver", false},
        {u"\U0001F4DF", "pager", false},
        {u"\U0001F4E0", "fax machine", false},
        {u"\U0001F50B", "battery", false},
        {u"\U0001F50C", "electric plug", false},
        {u"\U0001F4BB", "personal computer", false},
        {u"\U0001F4BD", "minidisc", false},
        {u"\U0001F4BE", "floppy disk", false},
        {u"\U0001F4BF", "optical disc", false},
        {u"\U0001F4C0", "dvd", false},
        {u"\U0001F9EE", "abacus", false},
        {u"\U0001F3A5", "movie camera", false},
        {u"\U0001F4FA", "television", false},
        {u"\U0001F4F7", "camera", false},
        {u"\U0001F4F8", "camera with flash", false},
        {u"\U0001F4F9", "video camera", false},
        {u"\U0001F4FC", "videocassette", false},
        {u"\U0001F50D", "left-pointing magnifying glass", false},
        {u"\U0001F50E", "right-pointing magnifying glass", false},
        {u"\U0001F56F", "candle", false},
        {u"\U0001F4A1", "electric light bulb", false},
        {u"\U0001F526", "electric torch", false},
        {u"\U0001F3EE", "izakaya lantern", false},
        {u"\U0001FA94", "diya lamp", false},
        {u"\U0001F4D4", "notebook with decorative cover", false},
        {u"\U0001F4D5", "closed book", false},
        {u"\U0001F4D6", "open book", false},
        {u"\U0001F4D7", "green book", false},
        {u"\U0001F4D8", "blue book", false},
        {u"\U0001F4D9", "orange book", false},
        {u"\U0001F4DA", "books", false},
        {u"\U0001F4D3", "notebook", false},
        {u"\U0001F4D2", "ledger", false},
        {u"\U0001F4C3", "page with curl", false},
        {u"\U0001F4DC", "scroll", false},
        {u"\U0001F4C4", "page facing up", false},
        {u"\U0001F4F0", "newspaper", false},
        {u"\U0001F4D1", "bookmark tabs", false},
        {u"\U0001F516", "bookmark", false},
        {u"\U0001F4B0", "money bag", false},
        {u"\U0001F4B4", "banknote with yen sign", false},
        {u"\U0001F4B5", "banknote with dollar sign", false},
        {u"\U0001F4B6", "banknote with euro sign", false},
        {u"\U0001F4B7", "banknote with pound sign", false},
        {u"\U0001F4B8", "money with wings", false},
        {u"\U0001F4B3", "credit card", false},
        {u"\U0001F9FE", "receipt", false},
        {u"\U0001F4B9", "chart with upwards trend and yen sign", false},
        {u"\U0001F4E7", "e-mail symbol", false},
        {u"\U0001F4E8", "incoming envelope", false},
        {u"\U0001F4E9", "envelope with downwards arrow above", false},
        {u"\U0001F4E4", "outbox tray", false},
        {u"\U0001F4E5", "inbox tray", false},
        {u"\U0001F4E6", "package", false},
        {u"\U0001F4EB", "closed mailbox with raised flag", false},
        {u"\U0001F4EA", "closed mailbox with lowered flag", false},
        {u"\U0001F4EC", "open mailbox with raised flag", false},
        {u"\U0001F4ED", "open mailbox with lowered flag", false},
        {u"\U0001F4EE", "postbox", false},
        {u"\U0001F4DD", "memo", false},
        {u"\U0001F4BC", "briefcase", false},
        {u"\U0001F4C1", "file folder", false},
        {u"\U0001F4C2", "open file folder", false},
        {u"\U0001F4C5", "calendar", false},
        {u"\U0001F4C6", "tear-off calendar", false},
        {u"\U0001F4C7", "card index", false},
        {u"\U0001F4C8", "chart with upwards trend", false},
        {u"\U0001F4C9", "chart with downwards trend", false},
        {u"\U0001F4CA", "bar chart", false},
        {u"\U0001F4CB", "clipboard", false},
        {u"\U0001F4CC", "pushpin", false},
        {u"\U0001F4CD", "round pushpin", false},
        {u"\U0001F4CE", "paperclip", false},
        {u"\U0001F4CF", "straight ruler", false},
        {u"\U0001F4D0", "triangular ruler", false},
        {u"\U0001F512", "lock", false},
        {u"\U0001F513", "open lock", false},
        {u"\U0001F50F", "lock with ink pen", false},
        {u"\U0001F510", "closed lock with key", false},
        {u"\U0001F511", "key", false},
        {u"\U0001F528", "hammer", false},
        {u"\U0001FA93", "axe", false},
        {u"\U0001F52B", "pistol", false},
        {u"\U0001FA83", "boomerang", false},
        {u"\U0001F527", "wrench", false},
        {u"\U0001F529", "nut and bolt", false},
        {u"\U0001F9F2", "magnet", false},
        {u"\U0001F9F0", "toolbox", false},
        {u"\U0001F9EA", "test tube", false},
        {u"\U0001F9EB", "petri dish", false},
        {u"\U0001F9EC", "dna double helix", false},
        {u"\U0001F52C", "microscope", false},
        {u"\U0001F52D", "telescope", false},
        {u"\U0001F4E1", "satellite antenna", false},
        {u"\U0001F489", "syringe", false},
        {u"\U0001FA78", "drop of blood", false},
        {u"\U0001F48A", "pill", false},
        {u"\U0001FA79", "adhesive bandage", false},
        {u"\U0001FA7A", "stethoscope", false},
        {u"\U0001F6AA", "door", false},
        {u"\U0001F6CF", "bed", false},
        {u"\U0001FA91", "chair", false},
        {u"\U0001F6BD", "toilet", false},
        {u"\U0001F6BF", "shower", false},
        {u"\U0001F6C1", "bathtub", false},
        {u"\U0001FA92", "razor", false},
        {u"\U0001F9F4", "lotion bottle", false},
        {u"\U0001F9F7", "safety pin", false},
        {u"\U0001F9F9", "broom", false},
        {u"\U0001F9FA", "basket", false},
        {u"\U0001F9FB", "roll of paper", false},
        {u"\U0001F9FC", "bar of soap", false},
        {u"\U0001F9FD", "sponge", false},
        {u"\U0001F9EF", "fire extinguisher", false},
        {u"\U0001F6D2", "shopping trolley", false},
        {u"\U0001F6AC", "smoking symbol", false},
        {u"\U0001F5FF", "moyai", false},
    }},
    {"symbols", u"\u2764", {
        {u"\U0001F3E7", "automated teller machine", false},
        {u"\U0001F6AE", "put litter in its place symbol", false},
        {u"\U0001F6B0", "potable water symbol", false},
        {u"\u267F", "wheelchair symbol", false},
        {u"\U0001F6B9", "mens symbol", false},
        {u"\U0001F6BA", "womens symbol", false},
        {u"\U0001F6BB", "restroom", false},
        {u"\U0001F6BC", "baby symbol", false},
        {u"\U0001F6BE", "water closet", false},
        {u"\U0001F6C2", "passport control", false},
        {u"\U0001F6C3", "customs", false},
        {u"\U0001F6C4", "baggage claim", false},
        {u"\U0001F6C5", "left luggage", false},
        {u"\U0001F6B8", "children crossing", false},
        {u"\u26D4", "no entry", false},
        {u"\U0001F6AB", "no entry sign", false},
        {u"\U0001F6B3", "no bicycles", false},
        {u"\U0001F6AD", "no smoking symbol", false},
        {u"\U0001F6AF", "do not litter symbol", false},
        {u"\U0001F6B1", "non-potable water symbol", false},
        {u"\U0001F6B7", "no pedestrians", false},
        {u"\U0001F4F5", "no mobile phones", false},
        {u"\U0001F51E", "no one under eighteen symbol", false},
        {u"\U0001F503", "clockwise downwards and upwards open circle arrows", false},
        {u"\U0001F504", "anticlockwise downwards and upwards open circle arrows", false},
        {u"\U0001F519", "back with leftwards arrow above", false},
        {u"\U0001F51A", "end with leftwards arrow above", false},
        {u"\U0001F51B", "on with exclamation mark with left right arrow above", false},
        {u"\U0001F51C", "soon with rightwards arrow above", false},
        {u"\U0001F51D", "top with upwards arrow above", false},
        {u"\U0001F6D0", "place of worship", false},
        {u"\u26CE", "ophiuchus", false},
        {u"\u2648", "aries", false},
        {u"\u2649", "taurus", false},
        {u"\u264A", "gemini", false},
        {u"\u264B", "cancer", false},
        {u"\u264C", "leo", false},
        {u"\u264D", "virgo", false},
        {u"\u264E", "libra", false},
        {u"\u264F", "scorpius", false},
        {u"\u2650", "sagittarius", false},
        {u"\u2651", "capricorn", false},
        {u"\u2652", "aquarius", false},
        {u"\u2653", "pisces", false},
        {u"\U0001F500", "twisted rightwards arrows", false},
        {u"\U0001F501", "clockwise rightwards and leftwards open circle arrows", false},
        {u"\U0001F502", "clockwise rightwards and leftwards open circle arrows with circled one overlay", false},
        {u"\u23E9", "black right-pointing double triangle", false},
        {u"\u23EA", "black left-pointing double triangle", false},
        {u"\U0001F53C", "up-pointing small red triangle", false},
        {u"\u23EB", "black up-pointing double triangle", false},
        {u"\U0001F53D", "down-pointing small red triangle", false},
        {u"\u23EC", "black down-pointing double triangle", false},
        {u"\U0001F3A6", "cinema", false},
        {u"\U0001F505", "low brightness symbol", false},
        {u"\U0001F506", "high brightness symbol", false},
        {u"\U0001F4F6", "antenna with bars", false},
        {u"\U0001F4F3", "vibration mode", false},
        {u"\U0001F4F4", "mobile phone off", false},
        {u"\u2795", "heavy plus sign", false},
        {u"\u2796", "heavy minus sign", false},
        {u"\u2797", "heavy division sign", false},
        {u"\u2753", "black question mark ornament", false},
        {u"\u2754", "white question mark ornament", false},
        {u"\u2755", "white exclamation mark ornament", false},
        {u"\u2757", "heavy exclamation mark symbol", false},
        {u"\U0001F4B1", "currency exchange", false},
        {u"\U0001F4B2", "heavy dollar sign", false},
        {u"\U0001F531", "trident emblem", false},
        {u"\U0001F4DB", "name badge", false},
        {u"\U0001F530", "japanese symbol for beginner", false},
        {u"\u2B55", "heavy large circle", false},
        {u"\u2705", "white heavy check mark", false},
        {u"\u274C", "cross mark", false},
        {u"\u274E", "negative squared cross mark", false},
        {u"\u27B0", "curly loop", false},
        {u"\u27BF", "double curly loop", false},
        {u"\U0001F51F", "keycap ten", false},
        {u"\U0001F520", "input symbol for latin capital letters", false},
        {u"\U0001F521", "input symbol for latin small letters", false},
        {u"\U0001F522", "input symbol for numbers", false},
        {u"\U0001F523", "input symbol for symbols", false},
        {u"\U0001F524", "input symbol for latin letters", false},
        {u"\U0001F18E", "negative squared ab", false},
        {u"\U0001F191", "squared cl", false},
        {u"\U0001F192", "squared cool", false},
        {u"\U0001F193", "squared free", false},
        {u"\U0001F194", "squared id", false},
        {u"\U0001F195", "squared new", false},
        {u"\U0001F196", "squared ng", false},
        {u"\U0001F197", "squared ok", false},
        {u"\U0001F198", "squared sos", false},
        {u"\U0001F199", "squared up with exclamation mark", false},
        {u"\U0001F19A", "squared vs", false},
        {u"\U0001F201", "squared katakana koko", false},
        {u"\U0001F250", "circled ideograph advantage", false},
        {u"\U0001F251", "circled ideograph accept", false},
        {u"\U0001F234", "squared cjk unified ideograph-5408", false},
        {u"\U0001F235", "squared cjk unified ideograph-6e80", false},
        {u"\U0001F239", "squared cjk unified ideograph-5272", false},
        {u"\U0001F232", "squared cjk unified ideograph-7981", false},
        {u"\U0001F236", "squared cjk unified ideograph-6709", false},
        {u"\U0001F21A", "squared cjk unified ideograph-7121", false},
        {u"\U0001F238", "squared cjk unified ideograph-7533", false},
        {u"\U0001F23A", "squared cjk unified ideograph-55b6", false},
        {u"\U0001F233", "squared cjk unified ideograph-7a7a", false},
        {u"\U0001F534", "large red circle", false},
        {u"\U0001F7E0", "large orange circle", false},
        {u"\U0001F7E1", "large yellow circle", false},
        {u"\U0001F7E2", "large green circle", false},
        {u"\U0001F535", "large blue circle", false},
        {u"\U0001F7E3", "large purple circle", false},
        {u"\U0001F7E4", "large brown circle", false},
        {u"\u26AB", "medium black circle", false},
        {u"\u26AA", "medium white circle", false},
        {u"\U0001F7E5", "large red square", false},
        {u"\U0001F7E7", "large orange square", false},
        {u"\U0001F7E8", "large yellow square", false},
        {u"\U0001F7E9", "large green square", false},
        {u"\U0001F7E6", "large blue square", false},
        {u"\U0001F7EA", "large purple square", false},
        {u"\U0001F7EB", "large brown square", false},
        {u"\u2B1B", "black large square", false},
        {u"\u2B1C", "white large square", false},
        {u"\U0001F536", "large orange diamond", false},
        {u"\U0001F537", "large blue diamond", false},
        {u"\U0001F538", "small orange diamond", false},
        {u"\U0001F539", "small blue diamond", false},
        {u"\U0001F53A", "up-pointing red triangle", false},
        {u"\U0001F53B", "down-pointing red triangle", false},
        {u"\U0001F4A0", "diamond shape with a dot inside", false},
        {u"\U0001F518", "radio button", false},
        {u"\U0001F533", "white square button", false},
        {u"\U0001F532", "black square button", false},
        {u"\U0001F3C1", "chequered flag", false},
        {u"\U0001F6A9", "triangular flag on post", false},
        {u"\U0001F38C", "crossed flags", false},
        {u"\U0001F3F4", "waving black flag", false},
    }},
    {"flags", u"\U0001F3F3", {
        {u"\U0001F1FA\U0001F1F8", "flag united states", false},
        {u"\U0001F1EC\U0001F1E7", "flag united kingdom", false},
        {u"\U0001F1E9\U0001F1EA", "flag germany", false},
        {u"\U0001F1EB\U0001F1F7", "flag france", false},
        {u"\U0001F1EE\U0001F1F9", "flag italy", false},
        {u"\U0001F1EA\U0001F1F8", "flag spain", false},
        {u"\U0001F1F5\U0001F1F9", "flag portugal", false},
        {u"\U0001F1F3\U0001F1F1", "flag netherlands", false},
        {u"\U0001F1E7\U0001F1EA", "flag belgium", false},
        {u"\U0001F1E8\U0001F1ED", "flag switzerland", false},
        {u"\U0001F1E6\U0001F1F9", "flag austria", false},
        {u"\U0001F1F8\U0001F1EA", "flag sweden", false},
        {u"\U0001F1F3\U0001F1F4", "flag norway", false},
        {u"\U0001F1E9\U0001F1F0", "flag denmark", false},
        {u"\U0001F1EB\U0001F1EE", "flag finland", false},
        {u"\U0001F1F5\U0001F1F1", "flag poland", false},
        {u"\U0001F1E8\U0001F1FF", "flag czechia", false},
        {u"\U0001F1FA\U0001F1E6", "flag ukraine", false},
        {u"\U0001F1F9\U0001F1F7", "flag turkey", false},
        {u"\U0001F1EC\U0001F1F7", "flag greece", false},
        {u"\U0001F1EE\U0001F1EA", "flag ireland", false},
        {u"\U0001F1E8\U0001F1E6", "flag canada", false},
        {u"\U0001F1F2\U0001F1FD", "flag mexico", false},
        {u"\U0001F1E7\U0001F1F7", "flag brazil", false},
        {u"\U0001F1E6\U0001F1F7", "flag argentina", false},
        {u"\U0001F1E8\U0001F1F1", "flag chile", false},
        {u"\U0001F1E8\U0001F1F4", "flag colombia", false},
        {u"\U0001F1EE\U0001F1F3", "flag india", false},
        {u"\U0001F1E8\U0001F1F3", "flag china", false},
        {u"\U0001F1EF\U0001F1F5", "flag japan", false},
        {u"\U0001F1F0\U0001F1F7", "flag south korea", false},
        {u"\U0001F1EE\U0001F1E9", "flag indonesia", false},
        {u"\U0001F1F9\U0001F1ED", "flag thailand", false},
        {u"\U0001F1FB\U0001F1F3", "flag vietnam", false},
        {u"\U0001F1F5\U0001F1ED", "flag philippines", false},
        {u"\U0001F1E6\U0001F1FA", "flag australia", false},
        {u"\U0001F1F3\U0001F1FF", "flag new zealand", false},
        {u"\U0001F1FF\U0001F1E6", "flag south africa", false},
        {u"\U0001F1F3\U0001F1EC", "flag nigeria", false},
        {u"\U0001F1EA\U0001F1EC", "flag egypt", false},
        {u"\U0001F1F0\U0001F1EA", "flag kenya", false},
        {u"\U0001F1F2\U0001F1E6", "flag morocco", false},
        {u"\U0001F1F8\U0001F1E6", "flag saudi arabia", false},
        {u"\U0001F1E6\U0001F1EA", "flag united arab emirates", false},
        {u"\U0001F1EE\U0001F1F1", "flag israel", false},
        {u"\U0001F1EE\U0001F1F7", "flag iran", false},
        {u"\U0001F1F5\U0001F1F0", "flag pakistan", false},
        {u"\U0001F1F0\U0001F1FF", "flag kazakhstan", false},
        {u"\U0001F1EC\U0001F1EA", "flag georgia", false},
        {u"\U0001F1E6\U0001F1F2", "flag armenia", false},
    }},
};

QFont emojiFont(int pixels)
{
    QFont f = AppTheme::font(pixels);
    f.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                   QStringLiteral("Apple Color Emoji"), f.family()});
    return f;
}

// The emoji cells, painted rather than built from buttons: a category holds
// a few hundred of them.
class EmojiGrid : public QWidget {
public:
    std::function<void(int)> onPick;
    std::function<void(int, QPoint)> onHold;

    explicit EmojiGrid(QWidget *parent) : QWidget(parent)
    {
        setMouseTracking(true);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::white);
        setPalette(pal);
        m_holdTimer.setSingleShot(true);
        m_holdTimer.setInterval(kHoldMs);
        QObject::connect(&m_holdTimer, &QTimer::timeout, this, [this] {
            if (m_pressed >= 0 && onHold) {
                m_held = true;
                onHold(m_pressed, cellRect(m_pressed).bottomLeft());
            }
        });
    }
    void setGlyphs(const QStringList &glyphs)
    {
        m_glyphs = glyphs;
        m_hover = -1;
        m_pressed = -1;
        updateGeometry();
        setMinimumHeight(heightForWidth(width()));
        update();
    }
    int cell() const { return qMax(1, width() / EmojiPanel::kColumns); }
    QRect cellRect(int i) const
    {
        const int c = cell();
        return QRect((i % EmojiPanel::kColumns) * c, (i / EmojiPanel::kColumns) * c, c, c);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        const int rows = int((m_glyphs.size() + EmojiPanel::kColumns - 1) / EmojiPanel::kColumns);
        return rows * qMax(1, w / EmojiPanel::kColumns);
    }
    QSize sizeHint() const override { return QSize(EmojiPanel::kColumns * 44, heightForWidth(EmojiPanel::kColumns * 44)); }

protected:
    int indexAt(const QPoint &pos) const
    {
        const int c = cell();
        const int col = pos.x() / c;
        const int row = pos.y() / c;
        if (col < 0 || col >= EmojiPanel::kColumns || row < 0)
            return -1;
        const int i = row * EmojiPanel::kColumns + col;
        return i < m_glyphs.size() ? i : -1;
    }
    void resizeEvent(QResizeEvent *) override { setMinimumHeight(heightForWidth(width())); }
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setFont(emojiFont(kEmojiPixels));
        p.setPen(AppTheme::textColor);
        for (int i = 0; i < m_glyphs.size(); ++i) {
            const QRect r = cellRect(i);
            if (!r.intersects(event->rect()))
                continue;
            if (i == m_hover) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0, 0, 0, 14));
                p.drawRoundedRect(QRectF(r).adjusted(2, 2, -2, -2), 8, 8);
                p.setPen(AppTheme::textColor);
            }
            p.drawText(r, Qt::AlignCenter, m_glyphs[i]);
        }
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const int i = indexAt(e->position().toPoint());
        if (i != m_hover) {
            m_hover = i;
            update();
        }
    }
    void leaveEvent(QEvent *) override
    {
        m_hover = -1;
        update();
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        m_pressed = indexAt(e->position().toPoint());
        m_held = false;
        if (e->button() == Qt::RightButton) {
            if (m_pressed >= 0 && onHold)
                onHold(m_pressed, cellRect(m_pressed).bottomLeft());
            m_pressed = -1;
            return;
        }
        if (m_pressed >= 0)
            m_holdTimer.start();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        m_holdTimer.stop();
        const int i = indexAt(e->position().toPoint());
        if (e->button() == Qt::LeftButton && !m_held && i >= 0 && i == m_pressed && onPick)
            onPick(i);
        m_pressed = -1;
    }

private:
    QStringList m_glyphs;
    int m_hover = -1;
    int m_pressed = -1;
    bool m_held = false;
    QTimer m_holdTimer;
};

QStringList &recentStore()
{
    static QStringList list;
    return list;
}
} // namespace

const QVector<emoji::Category> &emoji::categories()
{
    static const QVector<Category> all = [] {
        QVector<Category> out;
        for (const RawCategory &raw : kCategories) {
            Category c;
            c.id = QLatin1String(raw.id);
            c.icon = QString::fromUtf16(raw.icon);
            for (const RawEntry &e : raw.entries)
                c.entries.append(Entry{QString::fromUtf16(e.glyph), QLatin1String(e.name), e.tones});
            out.append(c);
        }
        return out;
    }();
    return all;
}

QVector<emoji::Entry> emoji::search(const QString &query)
{
    const QStringList words = query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QVector<Entry> out;
    if (words.isEmpty())
        return out;
    for (const Category &c : categories()) {
        for (const Entry &e : c.entries) {
            bool all = true;
            for (const QString &w : words) {
                if (!e.name.contains(w)) {
                    all = false;
                    break;
                }
            }
            if (all)
                out.append(e);
        }
    }
    return out;
}

QString emoji::withTone(const QString &glyph, int tone)
{
    if (tone <= 0 || tone > 5 || glyph.isEmpty())
        return glyph;
    const int first = glyph.at(0).isHighSurrogate() && glyph.size() > 1 ? 2 : 1;
    QString rest = glyph.mid(first);
    // The tone takes the place of a presentation selector.
    if (rest.startsWith(QChar(0xFE0F)))
        rest.remove(0, 1);
    const char32_t modifier = char32_t(0x1F3FB + tone - 1);
    return glyph.left(first) + QString::fromUcs4(&modifier, 1) + rest;
}

QStringList emoji::Recents::list()
{
    return recentStore();
}

void emoji::Recents::add(const QString &glyph)
{
    if (glyph.isEmpty())
        return;
    QStringList &list = recentStore();
    list.removeAll(glyph);
    list.prepend(glyph);
    while (list.size() > kMax)
        list.removeLast();
}

void emoji::Recents::clear()
{
    recentStore().clear();
}

// ---------------------------------------------------------------------------

EmojiPanel::EmojiPanel(QWidget *parent) : QWidget(parent)
{
    // The panel takes the composer's width and never widens the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Category bar.
    auto *tabBar = new QWidget(this);
    tabBar->setFixedHeight(kTabBarHeight);
    auto *tabs = new QHBoxLayout(tabBar);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    QStringList icons{QString::fromUtf16(u"\U0001F558")};
    for (const emoji::Category &c : emoji::categories())
        icons << c.icon;
    for (int i = 0; i < icons.size(); ++i) {
        auto *b = new QToolButton(tabBar);
        b->setAutoRaise(true);
        b->setText(icons[i]);
        b->setFont(emojiFont(20));
        // The tabs share the panel's width whatever it is.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(i == 0 ? QStringLiteral("Recents") : emoji::categories()[i - 1].id);
        connect(b, &QToolButton::clicked, this, [this, i] { setCurrentCategory(i); });
        tabs->addWidget(b);
        m_tabs << b;
    }
    m_tabIndicator = new QWidget(tabBar);
    m_tabIndicator->setAutoFillBackground(true);
    QPalette ip = m_tabIndicator->palette();
    ip.setColor(QPalette::Window, AppTheme::primary);
    m_tabIndicator->setPalette(ip);
    m_tabIndicator->setFixedHeight(2);
    column->addWidget(tabBar);

    // Grid.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *grid = new EmojiGrid(m_scroll);
    m_gridHost = grid;
    grid->onPick = [this](int i) {
        if (i >= 0 && i < m_shown.size())
            pick(m_shown[i]);
    };
    grid->onHold = [this](int i, QPoint at) {
        if (i < 0 || i >= m_shown.size())
            return;
        const QString glyph = m_shown[i];
        for (const emoji::Category &c : emoji::categories()) {
            for (const emoji::Entry &e : c.entries) {
                if (e.glyph == glyph && e.tones) {
                    auto *anchor = new QWidget(m_gridHost);
                    anchor->setGeometry(QRect(at, QSize(1, 1)));
                    showTones(e, anchor);
                    anchor->deleteLater();
                    return;
                }
            }
        }
    };
    m_scroll->setWidget(grid);
    column->addWidget(m_scroll, 1);

    m_noRecents = new QLabel(QStringLiteral("No Recents"), m_scroll);
    m_noRecents->setTextFormat(Qt::PlainText);
    m_noRecents->setAlignment(Qt::AlignCenter);
    m_noRecents->setFont(AppTheme::font(16, 400));
    QPalette np = m_noRecents->palette();
    np.setColor(QPalette::WindowText, AppTheme::muted);
    m_noRecents->setPalette(np);
    column->addWidget(m_noRecents, 1);

    // Search and backspace.
    m_searchRow = new QWidget(this);
    auto *bottom = new QHBoxLayout(m_searchRow);
    bottom->setContentsMargins(8, 6, 8, 6);
    bottom->setSpacing(8);
    auto *searchButton = new QToolButton(m_searchRow);
    searchButton->setIcon(chatIcon(ChatIcon::search, Qt::white, 20));
    searchButton->setIconSize(QSize(20, 20));
    searchButton->setFixedSize(36, 36);
    searchButton->setToolTip(QStringLiteral("Search"));
    searchButton->setCursor(Qt::PointingHandCursor);
    searchButton->setStyleSheet(QStringLiteral(
        "QToolButton { background: %1; border: none; border-radius: 18px; }").arg(AppTheme::primary.name()));
    bottom->addWidget(searchButton);
    m_search = new QLineEdit(m_searchRow);
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->setFont(AppTheme::font(15));
    m_search->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #EBEFF2; border: none; border-radius: 18px; padding: 0 12px;"
        " min-height: 36px; }"));
    bottom->addWidget(m_search, 1);
    auto *backspace = new QToolButton(m_searchRow);
    backspace->setIcon(chatIcon(ChatIcon::backspace, Qt::white, 20));
    backspace->setIconSize(QSize(20, 20));
    backspace->setFixedSize(36, 36);
    backspace->setToolTip(QStringLiteral("Backspace"));
    backspace->setCursor(Qt::PointingHandCursor);
    backspace->setAutoRepeat(true);
    backspace->setStyleSheet(QStringLiteral(
        "QToolButton { background: %1; border: none; border-radius: 18px; }").arg(AppTheme::primary.name()));
    bottom->addWidget(backspace);
    column->addWidget(m_searchRow);

    connect(searchButton, &QToolButton::clicked, this, [this] { m_search->setFocus(); });
    connect(backspace, &QToolButton::clicked, this, &EmojiPanel::backspaceRequested);
    connect(m_search, &QLineEdit::textChanged, this, [this] { rebuildGrid(); });

    rebuildGrid();
    updateTabs();
}

int EmojiPanel::currentCategory() const
{
    return m_category;
}

int EmojiPanel::categoryCount() const
{
    return int(m_tabs.size());
}

void EmojiPanel::setCurrentCategory(int index)
{
    if (index < 0 || index >= m_tabs.size())
        return;
    m_category = index;
    if (!m_search->text().isEmpty())
        m_search->clear(); // rebuilds the grid
    else
        rebuildGrid();
    updateTabs();
    m_scroll->verticalScrollBar()->setValue(0);
}

QStringList EmojiPanel::shownEmojis() const
{
    return m_shown;
}

bool EmojiPanel::showsNoRecents() const
{
    return !m_noRecents->isHidden();
}

void EmojiPanel::setSearchText(const QString &text)
{
    m_search->setText(text);
}

QSize EmojiPanel::sizeHint() const
{
    return QSize(EmojiPanel::kColumns * 44, kHeight);
}

void EmojiPanel::pick(const QString &glyph)
{
    emoji::Recents::add(glyph);
    // The recents tab follows at once when it is the one shown.
    if (m_category == 0 && m_search->text().trimmed().isEmpty())
        rebuildGrid();
    Q_EMIT emojiSelected(glyph);
}

void EmojiPanel::showTones(const emoji::Entry &entry, QWidget *anchor)
{
    auto *popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto *row = new QHBoxLayout(popup);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(0);
    for (int tone = 0; tone <= 5; ++tone) {
        const QString glyph = emoji::withTone(entry.glyph, tone);
        auto *b = new QToolButton(popup);
        b->setAutoRaise(true);
        b->setText(glyph);
        b->setFont(emojiFont(kEmojiPixels));
        b->setFixedSize(44, 44);
        connect(b, &QToolButton::clicked, this, [this, popup, glyph] {
            popup->close();
            pick(glyph);
        });
        row->addWidget(b);
    }
    popup->adjustSize();
    popup->move(anchor->mapToGlobal(QPoint(0, 0)));
    popup->show();
}

void EmojiPanel::rebuildGrid()
{
    const QString query = m_search->text().trimmed();
    QStringList glyphs;
    if (!query.isEmpty()) {
        for (const emoji::Entry &e : emoji::search(query))
            glyphs << e.glyph;
    } else if (m_category == 0) {
        glyphs = emoji::Recents::list();
    } else {
        for (const emoji::Entry &e : emoji::categories()[m_category - 1].entries)
            glyphs << e.glyph;
    }
    m_shown = glyphs;
    static_cast<EmojiGrid *>(m_gridHost)->setGlyphs(glyphs);
    const bool noRecents = query.isEmpty() && m_category == 0 && glyphs.isEmpty();
    m_noRecents->setVisible(noRecents);
    m_scroll->setVisible(!noRecents);
}

void EmojiPanel::updateTabs()
{
    for (int i = 0; i < m_tabs.size(); ++i) {
        // Grey icons, the chosen one in full colour; no frame on hover, only
        // a soft rounded fill.
        auto *effectTarget = m_tabs[i];
        effectTarget->setStyleSheet(
            QStringLiteral("QToolButton { color: %1; border: none; background: transparent; border-radius: 8px; }"
                           " QToolButton:hover { background: %2; }")
                .arg((i == m_category ? AppTheme::primary : AppTheme::muted).name(), AppTheme::hoverFill.name()));
    }
    QToolButton *tab = m_tabs.value(m_category);
    if (tab == nullptr)
        return;
    const QRect target(tab->x(), kTabBarHeight - 2, tab->width(), 2);
    auto *anim = new QPropertyAnimation(m_tabIndicator, "geometry", m_tabIndicator);
    anim->setDuration(300);
    anim->setEndValue(target);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void EmojiPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (QToolButton *tab = m_tabs.value(m_category))
        m_tabIndicator->setGeometry(tab->x(), kTabBarHeight - 2, tab->width(), 2);
}
