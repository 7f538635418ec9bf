import { describe, expect, it } from 'vitest'
import { callerLocation } from './log'

describe('caller location', () => {
  it('reads WebKit frames', () => {
    const stack = [
      'send@app://localhost/static/js/log-Ab12Cd34.js:10:5',
      'refresh@app://localhost/static/js/index-CCLRPfAf.js:120:33',
      '@app://localhost/static/js/index-CCLRPfAf.js:7:1',
      'global code@app://localhost/static/js/index-CCLRPfAf.js:1:1',
    ].join('\n')
    expect(callerLocation(stack, 1)).toBe('refresh@/static/js/index-CCLRPfAf.js:120:33')
    expect(callerLocation(stack, 2)).toBe('anonymous@/static/js/index-CCLRPfAf.js:7:1')
  })

  it('reads V8 frames and skips lines without a place', () => {
    const stack = 'Error\n    at send (file:///w/src/log.ts:3:9)\n    at native\n    at /w/src/main.ts:8:2'
    expect(callerLocation(stack, 0)).toBe('send@/w/src/log.ts:3:9')
    expect(callerLocation(stack, 1)).toBe('anonymous@/w/src/main.ts:8:2')
  })

  it('answers "unknown" when there is no such frame', () => {
    expect(callerLocation(undefined)).toBe('unknown')
    expect(callerLocation('one@a.js:1:1', 3)).toBe('unknown')
  })
})
