// First guesses of a message row's height, before the row is drawn and measured. Close guesses
// keep the scroll bar steady while a long room scrolls into view.
import { fitImage } from '@/services/chat/media'
import type { MessageRow } from '@/services/chat/messages'
import { MsgEnum } from '@/services/chat/types'

const LINE = 21
const SEPARATOR = 38
const NAME = 18

export function estimateRowHeight(row: MessageRow, isGroup: boolean): number {
  const { type, body } = row.record.message
  let h = row.continued ? 2 : 6
  if (row.separator !== null) h += SEPARATOR
  if (row.kind === 'notice') return h + 26
  if (isGroup && !row.own && !row.continued) h += NAME
  const b = body && typeof body === 'object' ? body : {}
  switch (type) {
    case MsgEnum.IMAGE:
      return h + fitImage(b.width, b.height).height
    case MsgEnum.VIDEO:
      return h + fitImage(b.thumbWidth ?? 300, b.thumbHeight ?? 150).height
    case MsgEnum.FILE:
    case MsgEnum.LOCATION:
    case MsgEnum.MERGE:
    case MsgEnum.NOTICE:
      return h + 60
    case MsgEnum.EMOJI:
      return h + 120
    default: {
      const text = typeof b.content === 'string' ? b.content : ''
      // About 30 characters per line at 65% of a narrow pane.
      const lines = Math.max(1, Math.ceil(text.length / 30) + (text.match(/\n/g)?.length ?? 0))
      return h + 16 + lines * LINE
    }
  }
}
