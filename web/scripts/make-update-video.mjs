#!/usr/bin/env node
// Draws the looping clip of the installing window (public/video/update.webm): a cloud handing a
// download arrow into a tray, over the brand colour, with sparks rising behind it. Every frame is
// an SVG of ours, rasterised with rsvg-convert and encoded as VP8 WebM by gst-launch-1.0. Run by
// hand when it changes; the result is committed, so a build needs neither tool.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'video', 'update.webm')
const scratch = mkdtempSync(join(tmpdir(), 'veko-video-'))
const W = 320
const H = 180
const FPS = 25
const FRAMES = 50 // two seconds; every motion below repeats exactly once per loop

const ease = (t) => (t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2)
const sparks = Array.from({ length: 14 }, (_, i) => ({
  x: 18 + ((i * 67) % (W - 36)),
  phase: (i * 0.37) % 1,
  r: 1.5 + (i % 3),
}))

function frame(t) {
  const parts = []
  for (const s of sparks) {
    const p = (t + s.phase) % 1
    const y = H + 10 - p * (H + 20)
    parts.push(`<circle cx="${s.x}" cy="${y.toFixed(2)}" r="${s.r}" fill="#ffffff" opacity="${(0.35 * Math.sin(Math.PI * p)).toFixed(3)}"/>`)
  }
  // The cloud breathes a little; the arrow drops from it into the tray and fades at both ends.
  const swell = 1 + 0.025 * Math.sin(2 * Math.PI * t)
  const drop = ease(t)
  const arrowY = 70 + drop * 42
  const arrowOpacity = Math.sin(Math.PI * t) ** 0.6
  const cloud = `<g transform="translate(160 62) scale(${swell.toFixed(4)}) translate(-160 -62)">
    <circle cx="136" cy="66" r="22"/><circle cx="166" cy="52" r="30"/><circle cx="194" cy="68" r="20"/>
    <rect x="114" y="66" width="100" height="22" rx="11"/></g>`
  // White over the brand colour, the brand colour where it is still inside the cloud.
  const arrow = (colour, clip) => `<g ${clip} opacity="${arrowOpacity.toFixed(3)}" stroke="${colour}" stroke-width="7" stroke-linecap="round" stroke-linejoin="round" fill="none">
    <path d="M164 ${(arrowY - 24).toFixed(2)} V ${arrowY.toFixed(2)}"/>
    <path d="M152 ${(arrowY - 11).toFixed(2)} L164 ${arrowY.toFixed(2)} L176 ${(arrowY - 11).toFixed(2)}"/></g>`
  const trayLift = 2 * Math.max(0, Math.sin(Math.PI * Math.min(1, Math.max(0, (t - 0.7) / 0.3))))
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#17b393"/><stop offset="1" stop-color="#0e6f5d"/>
    </linearGradient>
    <clipPath id="cloud">${cloud}</clipPath>
  </defs>
  <rect width="${W}" height="${H}" fill="url(#bg)"/>
  ${parts.join('\n  ')}
  <g fill="#ffffff">${cloud}</g>
  ${arrow('#ffffff', '')}
  ${arrow('#13987f', 'clip-path="url(#cloud)"')}
  <path d="M128 ${(132 - trayLift).toFixed(2)} V ${(146 - trayLift).toFixed(2)} H 200 V ${(132 - trayLift).toFixed(2)}" stroke="#ffffff" stroke-width="7" stroke-linecap="round" stroke-linejoin="round" fill="none"/>
</svg>`
}

try {
  for (let i = 0; i < FRAMES; i++) {
    const svg = join(scratch, 'frame.svg')
    writeFileSync(svg, frame(i / FRAMES))
    execFileSync('rsvg-convert', ['-w', String(W), '-h', String(H), '-b', '#0e6f5d', '-o', join(scratch, `f${String(i).padStart(3, '0')}.png`), svg])
  }
  mkdirSync(dirname(out), { recursive: true })
  execFileSync('gst-launch-1.0', [
    '-q', 'multifilesrc', `location=${join(scratch, 'f%03d.png')}`, 'index=0', `stop-index=${FRAMES - 1}`,
    `caps=image/png,framerate=${FPS}/1`, '!', 'pngdec', '!', 'videoconvert', '!', 'video/x-raw,format=I420', '!',
    'vp8enc', 'deadline=0', 'target-bitrate=300000', 'keyframe-max-dist=50', '!', 'webmmux', '!', 'filesink', `location=${out}`,
  ])
} finally {
  rmSync(scratch, { recursive: true, force: true })
}
