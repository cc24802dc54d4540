#pragma once

// Every icon of the client, drawn rather than shipped as files or taken
// from a font, so they stay sharp at every scale and need no icon theme.
enum class Icon {
    // Navigation and page bars.
    back,  // an arrow pointing left
    close, // a cross
    chevronRight,
    chevronDown,
    dotsVertical,
    search,
    plus,
    check,        // a single tick
    doubleCheck,  // two ticks, as a delivered message shows
    checkCircle,  // a filled disc with a white tick
    alertCircle,  // a ring with an exclamation mark
    reload,       // a round arrow
    chatFilled,   // a speech bubble
    groupsFilled, // two people, filled
    megaphone,
    apps, // a three by three grid
    gearFilled,
    gear,
    // People and accounts.
    person,
    groups,   // two people, outlined
    contacts, // an address card
    removePerson,
    logout, // a door with an arrow out
    // Fields and security.
    envelope,
    lock,
    lockOpen,
    lockFilled,
    key,
    eye,
    eyeOff,
    shield,
    // Settings.
    photoCamera,
    image, // a framed landscape
    photoRemove,
    link,
    translate,
    language, // a globe
    star,
    card,
    trash,
    // Chats.
    edit,
    checklist,
    sweep,
    phone, // an outlined handset
    videoCamera,
    reply,
    smiley,
    keyboard,
    paperclip,
    send,
    backspace,
    verified, // a rosette with a check
    pin,      // a filled push-pin
    pinOutline,
    brokenImage,
    play,
    pause,
    download, // an arrow pointing down
    mapPin,   // a drop standing on its point
    foldedMap,
    file, // a page with a folded corner
    // Calls.
    callEnd,    // a handset lying down, filled
    callAnswer, // a handset upright, filled
    mic,
    micOff,
    volumeDown,
    volumeUp,
    monitor,
    window,
    screenShare,
    screenShareStop, // the last value: allIcons() counts up to it
};
