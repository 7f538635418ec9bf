// The ringing of a call: a soft two-tone ring made in the page, repeated until stopped.
export interface Ringer {
  stop(): void
}

export function startRinging(): Ringer {
  const Ctx = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext
  if (!Ctx) return { stop() {} }
  let context: AudioContext | null = null
  try {
    context = new Ctx()
  } catch {
    return { stop() {} }
  }
  const ctx = context
  const ring = () => {
    const start = ctx.currentTime
    for (const [offset, freq] of [
      [0, 440],
      [0.4, 480],
    ] as const) {
      const osc = ctx.createOscillator()
      const gain = ctx.createGain()
      osc.frequency.value = freq
      gain.gain.setValueAtTime(0.0001, start + offset)
      gain.gain.exponentialRampToValueAtTime(0.15, start + offset + 0.05)
      gain.gain.exponentialRampToValueAtTime(0.0001, start + offset + 0.35)
      osc.connect(gain).connect(ctx.destination)
      osc.start(start + offset)
      osc.stop(start + offset + 0.4)
    }
  }
  ring()
  const timer = setInterval(ring, 3000)
  return {
    stop() {
      clearInterval(timer)
      void ctx.close().catch(() => {})
    },
  }
}
