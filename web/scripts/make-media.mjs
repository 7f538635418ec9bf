#!/usr/bin/env node
// Draws the application's own pictures and sounds into public/. Run by hand when one changes
// (needs rsvg-convert, cwebp and gst-launch-1.0); the results are committed, so a build needs none.
import { execFileSync } from 'node:child_process'
import { mkdirSync, rmSync, writeFileSync, readFileSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
const load = (name) => JSON.parse(readFileSync(new URL(`../src/services/media/${name}.json`, import.meta.url), 'utf8'))
const FILE_KINDS = load('fileKinds')
const STATUS_ICONS = load('statusIcons')
const { reactions: REACTIONS, big: BIG_EMOJI } = load('emoji')

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'public')
const scratch = mkdtempSync(join(tmpdir(), 'veko-media-'))
const ACCENT = '#13987f'

function put(path, data) {
  const full = join(root, path)
  mkdirSync(dirname(full), { recursive: true })
  writeFileSync(full, data)
}

function png(svg, size, out) {
  const src = join(scratch, 'in.svg')
  writeFileSync(src, svg)
  const dst = join(scratch, 'out.png')
  execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', dst, src])
  return readFileSync(dst)
}

function webp(svg, size) {
  const pngFile = join(scratch, 'w.png')
  writeFileSync(pngFile, png(svg, size))
  const dst = join(scratch, 'w.webp')
  execFileSync('cwebp', ['-quiet', '-q', '82', '-alpha_q', '90', pngFile, '-o', dst])
  return readFileSync(dst)
}

// The emoji font's own colour bitmaps (SVG text would be drawn as a one-colour outline).
const emojiCache = new Map()
function emojiPng(char) {
  if (!emojiCache.has(char)) {
    const out = execFileSync('/usr/bin/python3', [join(dirname(fileURLToPath(import.meta.url)), 'emoji-png.py'), char])
    emojiCache.set(char, out.toString().trim())
  }
  return emojiCache.get(char)
}

function emojiSvg(char, { disk } = {}) {
  const back = disk ? `<circle cx="32" cy="32" r="31" fill="${disk}"/>` : ''
  const [at, size] = disk ? [14, 36] : [2, 60]
  return `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" height="64" viewBox="0 0 64 64">${back}<image x="${at}" y="${at}" width="${size}" height="${size}" xlink:href="data:image/png;base64,${emojiPng(char)}"/></svg>`
}

// File-type cards: a folded sheet in the kind's colour with the extension on it.
for (const [ext, kind] of Object.entries(FILE_KINDS)) {
  const label = ext === 'other' ? '···' : ext.toUpperCase().slice(0, 4)
  const fontSize = label.length > 3 ? 9 : 11
  put(`file/${ext}.svg`, `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="48" viewBox="0 0 40 48">
<path d="M6 1h20l13 13v29a4 4 0 0 1-4 4H6a4 4 0 0 1-4-4V5a4 4 0 0 1 4-4z" fill="${kind.color}"/>
<path d="M26 1v9a4 4 0 0 0 4 4h9z" fill="#fff" fill-opacity=".45"/>
<text x="20" y="37" fill="#fff" font-family="Inter, 'Segoe UI', Arial, sans-serif" font-weight="700" font-size="${fontSize}" text-anchor="middle">${label}</text>
</svg>
`)
}

// Presence states: a coloured disk with a white mark, or an emoji on a soft disk for activities.
for (const [name, icon] of Object.entries(STATUS_ICONS)) {
  const svg = icon.emoji
    ? emojiSvg(icon.emoji, { disk: icon.color + '33' })
    : `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><circle cx="32" cy="32" r="30" fill="${icon.color}"/>${icon.mark ?? ''}</svg>`
  put(`status/${name}.png`, png(svg, 64))
}

for (const reaction of REACTIONS) put(`msgAction/${reaction.name}.png`, png(emojiSvg(reaction.emoji), 64))
for (const big of BIG_EMOJI) put(`emoji/${big.name}.webp`, webp(emojiSvg(big.emoji), 128))

// Default avatars: a head and shoulders on a two-colour gradient.
const AVATAR_PAIRS = [
  ['#13987f', '#5cc9a7'], ['#3b82c4', '#7fb3e6'], ['#8e6bc7', '#c0a4ec'], ['#d0714a', '#f2a77f'],
  ['#c4548a', '#ec93bd'], ['#4f9a4a', '#8fce7f'], ['#b7892d', '#e6c06a'], ['#5b6dcd', '#98a6f0'],
  ['#2f8fa3', '#72c5d4'], ['#a35d5d', '#d69a9a'], ['#e06c75', '#f5b7a1'], ['#1d6f8c', '#56b4c9'],
  ['#6d5bd0', '#e08ad8'], ['#2e7d32', '#c6e377'], ['#ef8f35', '#f7d154'], ['#455a8c', '#7f9fd9'],
  ['#00897b', '#80deea'], ['#8d6e63', '#d7b9a5'], ['#5e35b1', '#9575cd'], ['#c2185b', '#f48fb1'],
  ['#37474f', '#90a4ae'], ['#0277bd', '#4fc3f7'],
]
AVATAR_PAIRS.forEach(([a, b], i) => {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>
<rect width="96" height="96" fill="url(#g)"/>
<circle cx="48" cy="38" r="17" fill="#fff" fill-opacity=".92"/>
<path d="M16 96c2-20 15-32 32-32s30 12 32 32z" fill="#fff" fill-opacity=".92"/></svg>`
  put(`avatar/${String(i + 1).padStart(3, '0')}.webp`, webp(svg, 96))
})

// The logo in three sizes and the page icon (an ICO holding one PNG).
const logo = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><rect x="2" y="2" width="60" height="60" rx="16" fill="${ACCENT}"/><path d="M18 20 L32 45 L46 20" fill="none" stroke="#fff" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/></svg>`
const logoDark = logo.replace(`fill="${ACCENT}"`, 'fill="#1e1f22"')
const logoLight = logo.replace(`fill="${ACCENT}"`, 'fill="#ffffff"').replace('stroke="#fff"', `stroke="${ACCENT}"`)
put('veko.png', png(logo, 256))
put('logo.png', png(logo, 128))
put('logoD.png', png(logoDark, 128))
put('logoL.png', png(logoLight, 128))
const icon = png(logo, 64)
const ico = Buffer.alloc(22)
ico.writeUInt16LE(0, 0); ico.writeUInt16LE(1, 2); ico.writeUInt16LE(1, 4)
ico.writeUInt8(64, 6); ico.writeUInt8(64, 7); ico.writeUInt16LE(1, 10); ico.writeUInt16LE(32, 12)
ico.writeUInt32LE(icon.length, 14); ico.writeUInt32LE(22, 18)
put('veko_favicon.ico', Buffer.concat([ico, icon]))

// Sounds: decaying sine partials written as WAV, then encoded to MP3.
function tone(notes, seconds, rate = 44100) {
  const samples = new Float32Array(Math.round(seconds * rate))
  for (const n of notes) {
    const start = Math.round(n.at * rate)
    for (let i = start; i < samples.length; i++) {
      const t = (i - start) / rate
      const env = Math.min(1, t / 0.006) * Math.exp(-t * n.decay)
      samples[i] += n.gain * env * (Math.sin(2 * Math.PI * n.freq * t) + 0.25 * Math.sin(4 * Math.PI * n.freq * t))
    }
  }
  const wav = Buffer.alloc(44 + samples.length * 2)
  wav.write('RIFF', 0); wav.writeUInt32LE(36 + samples.length * 2, 4); wav.write('WAVEfmt ', 8)
  wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(rate, 24)
  wav.writeUInt32LE(rate * 2, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34)
  wav.write('data', 36); wav.writeUInt32LE(samples.length * 2, 40)
  samples.forEach((v, i) => wav.writeInt16LE(Math.round(Math.max(-1, Math.min(1, v)) * 32000), 44 + i * 2))
  return wav
}
function mp3(wav, out) {
  const src = join(scratch, 's.wav')
  writeFileSync(src, wav)
  const dst = join(root, out)
  mkdirSync(dirname(dst), { recursive: true })
  execFileSync('gst-launch-1.0', ['-q', 'filesrc', `location=${src}`, '!', 'wavparse', '!', 'audioconvert', '!', 'lamemp3enc', 'target=bitrate', 'bitrate=96', '!', 'filesink', `location=${dst}`])
}
// Two rising notes: short enough not to annoy on every message.
mp3(tone([{ freq: 880, at: 0, decay: 9, gain: 0.35 }, { freq: 1318.5, at: 0.09, decay: 7, gain: 0.35 }], 0.7), 'sound/message.mp3')
// The ring: a three-note phrase, twice, that a call window loops.
const ring = []
for (const at of [0, 1.2]) {
  ring.push({ freq: 659.3, at, decay: 5, gain: 0.3 }, { freq: 784, at: at + 0.16, decay: 5, gain: 0.3 }, { freq: 1046.5, at: at + 0.32, decay: 4, gain: 0.3 })
}
mp3(tone(ring, 2.6), 'sound/veko_bell.mp3')

rmSync(scratch, { recursive: true, force: true })
