#!/usr/bin/env python3
"""Writes the two call tones under assets/sounds/ (both are committed).

ringtone.wav  one 3 s cycle of the incoming-call ring: two short warbling
              bursts, then a pause (8 kHz, 16-bit mono WAV).
ringback.mp3  one 5 s cycle of the tone a caller hears while the other side
              rings: 1 s of 425 Hz, then 4 s of silence. The WAV is made here
              and encoded with GStreamer's LAME element (needs
              gstreamer1.0-plugins-good, loaded through ctypes).

Both players loop, so each file holds exactly one cycle.
"""

import array
import ctypes
import math
import os
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOUNDS = os.path.join(HERE, "..", "assets", "sounds")


def fade(i, n, edge):
    """Short linear ramps at both ends of a burst keep it free of clicks."""
    return min(1.0, i / edge, (n - 1 - i) / edge)


def ring_cycle(rate):
    samples = array.array("h")
    burst, gap, pause = 0.4, 0.2, 2.0

    def add_burst():
        n = int(burst * rate)
        edge = int(0.01 * rate)
        for i in range(n):
            t = i / rate
            # Two partials that swap loudness 20 times a second: a warble.
            swap = 0.5 + 0.5 * math.sin(2 * math.pi * 20 * t)
            v = swap * math.sin(2 * math.pi * 1040 * t) + (1 - swap) * math.sin(2 * math.pi * 1310 * t)
            samples.append(int(0.55 * 32767 * v * fade(i, n, edge)))

    def add_silence(seconds):
        samples.extend([0] * int(seconds * rate))

    add_burst()
    add_silence(gap)
    add_burst()
    add_silence(pause)
    return samples


def ringback_cycle(rate):
    samples = array.array("h")
    n = int(1.0 * rate)
    edge = int(0.015 * rate)
    for i in range(n):
        t = i / rate
        samples.append(int(0.5 * 32767 * math.sin(2 * math.pi * 425 * t) * fade(i, n, edge)))
    samples.extend([0] * int(4.0 * rate))
    return samples


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        if sys.byteorder == "big":
            samples.byteswap()
        out.writeframes(samples.tobytes())


def encode_mp3(wav_path, mp3_path):
    gst = ctypes.CDLL("libgstreamer-1.0.so.0")
    gst.gst_init(None, None)
    gst.gst_parse_launch.restype = ctypes.c_void_p
    gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
    gst.gst_element_get_bus.restype = ctypes.c_void_p
    gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
    gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
    gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
    gst.gst_object_unref.argtypes = [ctypes.c_void_p]
    gst.gst_message_unref = getattr(gst, "gst_mini_object_unref")
    gst.gst_message_unref.argtypes = [ctypes.c_void_p]
    gst.gst_message_get_structure.restype = ctypes.c_void_p
    gst.gst_message_get_structure.argtypes = [ctypes.c_void_p]

    description = (
        'filesrc location="%s" ! wavparse ! audioconvert ! audioresample ! audio/x-raw,rate=16000,channels=1 '
        '! lamemp3enc target=bitrate bitrate=32 cbr=true ! filesink location="%s"' % (wav_path, mp3_path)
    ).encode()
    error = ctypes.c_void_p()
    pipeline = gst.gst_parse_launch(description, ctypes.byref(error))
    if not pipeline or error.value:
        raise SystemExit("GStreamer could not build the encoder (is the lame element installed?)")
    GST_STATE_NULL, GST_STATE_PLAYING = 1, 4
    GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1 << 0, 1 << 1
    gst.gst_element_set_state(pipeline, GST_STATE_PLAYING)
    bus = gst.gst_element_get_bus(pipeline)
    message = gst.gst_bus_timed_pop_filtered(bus, 30 * 1000000000, GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
    # An end of stream carries no structure; an error does.
    failed = not message or bool(gst.gst_message_get_structure(message))
    gst.gst_element_set_state(pipeline, GST_STATE_NULL)
    if message:
        gst.gst_message_unref(message)
    gst.gst_object_unref(bus)
    gst.gst_object_unref(pipeline)
    if failed or not os.path.getsize(mp3_path):
        raise SystemExit("encoding the ringback failed")


def main():
    os.makedirs(SOUNDS, exist_ok=True)
    write_wav(os.path.join(SOUNDS, "ringtone.wav"), ring_cycle(8000), 8000)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "ringback.wav")
        write_wav(wav, ringback_cycle(16000), 16000)
        encode_mp3(wav, os.path.join(SOUNDS, "ringback.mp3"))
    for name in ("ringtone.wav", "ringback.mp3"):
        print(name, os.path.getsize(os.path.join(SOUNDS, name)), "bytes")


if __name__ == "__main__":
    main()
