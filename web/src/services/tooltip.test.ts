/// <reference types="node" />
import { describe, expect, it } from 'vitest'
import { placeTip } from './tooltip'

const view = { width: 400, height: 300 }
const tip = { width: 80, height: 24 }

describe('tooltip placement', () => {
  it.each([
    ['below a button in the middle', { left: 180, top: 100, width: 40, height: 30 }, { left: 160, top: 136, below: true }],
    ['above a button at the bottom', { left: 180, top: 270, width: 40, height: 24 }, { left: 160, top: 240, below: false }],
    ['kept inside the left edge', { left: 0, top: 0, width: 20, height: 20 }, { left: 4, top: 26, below: true }],
    ['kept inside the right edge', { left: 380, top: 0, width: 20, height: 20 }, { left: 316, top: 26, below: true }],
  ])('%s', (_name, anchor, expected) => {
    expect(placeTip(anchor, tip, view)).toEqual(expected)
  })

  it('stays below when there is room neither below nor above', () => {
    expect(placeTip({ left: 100, top: 10, width: 40, height: 20 }, tip, { width: 400, height: 50 }).below).toBe(true)
  })
})

describe('the pages carry no native tooltips', () => {
  it('no element of a template has a title attribute (components may have a title prop)', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs')
    const { join } = await import('node:path')
    const root = new URL('..', import.meta.url).pathname
    const offenders: string[] = []
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name)
        if (statSync(path).isDirectory()) walk(path)
        else if (name.endsWith('.vue')) {
          const text = readFileSync(path, 'utf8')
          const template = text.slice(text.indexOf('<template>'), text.lastIndexOf('</template>'))
          for (const m of template.matchAll(/<([a-z][a-z0-9]*)(?=[\s>])[^<>]*?\s(?::|v-bind:)?title=/g)) offenders.push(`${path}: <${m[1]}>`)
        }
      }
    }
    walk(root)
    expect(offenders).toEqual([])
  })
})
