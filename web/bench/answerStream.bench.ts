// @vitest-environment jsdom
// A 20,000-character answer arriving in 4-character chunks, as the devserver streams it: the cost
// of rendering each chunk when settled blocks are kept (what the chat does) against rendering the
// whole answer again per chunk. Run: npx vitest bench --run bench/answerStream.bench.ts
import { bench, describe } from 'vitest'
import { IncrementalMarkdown } from '@/services/assistant/incrementalMarkdown'
import { renderMarkdown } from '@/services/markdown'

function answer(length: number): string {
  const parts = [
    '这是一段演示回答，其中有 **加粗**、`代码` 和 [链接](https://example.com)。English words mix in, too.\n\n',
    '- 第一项\n- 第二项\n- 第三项\n\n',
    '| 列 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n',
    '```ts\nfunction add(a: number, b: number): number {\n  return a + b\n}\n```\n\n',
  ]
  let text = ''
  for (let i = 0; text.length < length; i++) text += parts[i % parts.length]
  return text.slice(0, length)
}

const text = answer(20_000)
const chunks: string[] = []
for (let i = 0; i < text.length; i += 4) chunks.push(text.slice(i, i + 4))

// The last 100 chunks of the answer, each measured as one iteration: the worst part, where the
// whole-answer renderer has the most to do.
const late = chunks.length - 100

describe('one chunk near the end of a 20,000-character answer', () => {
  const kept = new IncrementalMarkdown()
  for (const c of chunks.slice(0, late)) kept.append(c)
  kept.flush()
  let k = late
  bench('settled blocks kept (chat)', () => {
    kept.append(chunks[k] ?? 'x')
    kept.flush()
    k = k + 1 < chunks.length ? k + 1 : late
  })

  let soFar = chunks.slice(0, late).join('')
  let w = late
  bench('whole answer rendered again', () => {
    soFar += chunks[w] ?? 'x'
    renderMarkdown(soFar)
    w = w + 1 < chunks.length ? w + 1 : late
  })
})
