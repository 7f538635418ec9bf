import { describe, expect, it } from 'vitest'
import { previewKind } from './kind'

describe('the view a previewed file gets', () => {
  it.each([
    ['PNG', 'picture'],
    ['mp4', 'video'],
    ['flac', 'audio'],
    ['csv', 'text'],
    ['pdf', 'pdf'],
    ['.PDF', 'pdf'],
    ['docx', 'document'],
    ['xlsx', 'sheet'],
    // Formats no renderer here reads say they cannot be previewed and offer open and reveal.
    ['doc', 'none'],
    ['xls', 'none'],
    ['pptx', 'none'],
    ['desktop', 'none'],
    ['', 'none'],
    [undefined, 'none'],
  ])('%s → %s', (ext, kind) => {
    expect(previewKind(ext)).toBe(kind)
  })
})
