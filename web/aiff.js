'use strict';
// AIFF exports rewritten as WAV with the same samples, for browsers whose media stack reads no AIFF
// (the desktop program's plays them as they are). Plain PCM (big- or little-endian integers, 32- or
// 64-bit floats; the browser decodes no 64-bit WAV, so those become 32-bit) is rewritten; a
// compressed AIFF-C gives null.
const Aiff = (() => {
  const text = (v, at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));

  // The 80-bit extended float of the sample rate.
  function extended(v, at) {
    const exp = v.getUint16(at) & 0x7fff;
    const hi = v.getUint32(at + 2);
    const lo = v.getUint32(at + 6);
    if (!exp && !hi && !lo) return 0;
    return (hi * 2 ** 32 + lo) * 2 ** (exp - 16383 - 63);
  }

  function isAiff(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 12) return false;
    const v = new DataView(buffer);
    return text(v, 0) === 'FORM' && ['AIFF', 'AIFC'].includes(text(v, 8));
  }

  // The file's chunks that matter: the common chunk and where the sound data starts and ends.
  function read(buffer) {
    const v = new DataView(buffer);
    const aifc = text(v, 8) === 'AIFC';
    let comm = null;
    let sound = null;
    for (let at = 12; at + 8 <= buffer.byteLength; ) {
      const id = text(v, at);
      const size = v.getUint32(at + 4);
      const body = at + 8;
      const end = Math.min(body + size, buffer.byteLength);
      if (id === 'COMM' && size >= 18) {
        comm = {
          channels: v.getUint16(body),
          frames: v.getUint32(body + 2),
          bits: v.getUint16(body + 6),
          rate: extended(v, body + 8),
          kind: aifc && size >= 22 ? text(v, body + 18) : 'NONE',
        };
      } else if (id === 'SSND' && size >= 8) {
        sound = {start: body + 8 + v.getUint32(body), end};
      }
      at = body + size + (size & 1);
    }
    return comm && sound ? {comm, sound} : null;
  }

  // WAV bytes of the same samples, or null for what this cannot rewrite.
  function toWav(buffer) {
    if (!isAiff(buffer)) return null;
    const found = read(buffer);
    if (!found) return null;
    const {comm, sound} = found;
    const kind = comm.kind.toLowerCase();
    const float = kind === 'fl32' || kind === 'fl64';
    const little = kind === 'sowt';
    if (!['none', 'twos', 'sowt', 'fl32', 'fl64'].includes(kind)) return null;
    const width = kind === 'fl32' ? 4 : kind === 'fl64' ? 8 : Math.ceil(comm.bits / 8);
    const rate = Math.round(comm.rate);
    if (!comm.channels || !width || width > 8 || !(rate > 0) || sound.start > sound.end) return null;
    const frame = width * comm.channels;
    const frames = Math.min(comm.frames, Math.floor((sound.end - sound.start) / frame));
    const outWidth = kind === 'fl64' ? 4 : width;
    const outFrame = outWidth * comm.channels;
    const data = frames * outFrame;
    const out = new ArrayBuffer(44 + data);
    const w = new DataView(out);
    const put = (at, s) => [...s].forEach((c, i) => w.setUint8(at + i, c.charCodeAt(0)));
    put(0, 'RIFF');
    w.setUint32(4, 36 + data, true);
    put(8, 'WAVE');
    put(12, 'fmt ');
    w.setUint32(16, 16, true);
    w.setUint16(20, float ? 3 : 1, true);
    w.setUint16(22, comm.channels, true);
    w.setUint32(24, rate, true);
    w.setUint32(28, rate * outFrame, true);
    w.setUint16(32, outFrame, true);
    w.setUint16(34, outWidth * 8, true);
    put(36, 'data');
    w.setUint32(40, data, true);
    const src = new Uint8Array(buffer, sound.start, frames * frame);
    const dst = new Uint8Array(out, 44, data);
    if (kind === 'fl64') {
      const from = new DataView(buffer, sound.start, frames * frame);
      for (let i = 0; i < frames * comm.channels; i++) w.setFloat32(44 + i * 4, from.getFloat64(i * 8), true);
    } else if (little) {
      dst.set(src);
    } else {
      for (let i = 0; i < data; i += width) for (let b = 0; b < width; b++) dst[i + b] = src[i + width - 1 - b];
    }
    // WAV keeps 8-bit samples unsigned, AIFF signed.
    if (width === 1 && !float) for (let i = 0; i < data; i++) dst[i] ^= 0x80;
    return out;
  }

  return {isAiff, toWav};
})();
