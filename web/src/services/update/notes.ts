// Release notes as the update windows list them, read from the notes the update carries.

export type NoteIcon =
  | 'comet'
  | 'bug'
  | 'memo'
  | 'lipstick'
  | 'recycling-symbol'
  | 'rocket'
  | 'test-tube'
  | 'package'
  | 'gear'
  | 'right-arrow-curving-left'
  | 'hammer-and-wrench'
  | 'alien-monster'
  | 'cloudError'

export interface NoteEntry {
  text: string
  icon: NoteIcon
}

// Checked in this order against the start of the line, ignoring case.
const PREFIX_ICONS: [string, NoteIcon][] = [
  ['feat', 'comet'],
  ['fix', 'bug'],
  ['docs', 'memo'],
  ['style', 'lipstick'],
  ['refactor', 'recycling-symbol'],
  ['perf', 'rocket'],
  ['test', 'test-tube'],
  ['build', 'package'],
  ['ci', 'gear'],
  ['revert', 'right-arrow-curving-left'],
  ['chore', 'hammer-and-wrench'],
]

export function noteIcon(line: string): NoteIcon {
  const lower = line.toLowerCase()
  return PREFIX_ICONS.find(([prefix]) => lower.startsWith(prefix))?.[1] ?? 'alien-monster'
}

/**
 * Every "* " in the notes starts an entry that runs to the end of its line. The entry's text is
 * what follows the first ":" (the "type(scope):" of the line), so a time or an address later in
 * the line stays whole.
 */
export function releaseNoteEntries(body: string): NoteEntry[] {
  const entries: NoteEntry[] = []
  for (const match of body.matchAll(/\* ([^\r\n]+)/g)) {
    const line = match[1]!
    const colon = line.indexOf(':')
    const text = colon >= 0 ? line.slice(colon + 1).trim() : line
    entries.push({ text, icon: noteIcon(line) })
  }
  return entries
}

/** The lines of the notes that start with "* ", without it (the installing window's list). */
export function releaseNoteLines(body: string): string[] {
  return body
    .split(/\r?\n/)
    .filter((line) => line.startsWith('* '))
    .map((line) => line.slice(2))
}
