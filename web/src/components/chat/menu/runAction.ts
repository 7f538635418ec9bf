// What picking an entry of the message menu or a quick action does.

import { openMergedMessage } from '@/services/chat/merged'
import {
  copyMessage,
  openMessageFile,
  previewMessage,
  recallMessage,
  replyTo,
  revealMessageFile,
  saveMessageAs,
  toggleMark,
} from '@/services/chat/messageActions'
import type { MessageAction } from '@/services/chat/messageMenu'
import { MsgEnum, type MessageRecord } from '@/services/chat/types'
import { confirmDelete } from './confirm'
import { openForward, startSelecting } from './menuState'

export async function runMessageAction(action: MessageAction, record: MessageRecord, element: Element | null): Promise<void> {
  switch (action) {
    case 'copy':
      return copyMessage(record, element)
    case 'reply':
      return replyTo(record)
    case 'forward':
      return openForward([record], false)
    case 'mark':
      return toggleMark(record)
    case 'recall':
      await recallMessage(record)
      return
    case 'delete':
      await confirmDelete([record])
      return
    case 'multiSelect':
      return startSelecting(record)
    case 'saveAs':
      return saveMessageAs(record)
    case 'open':
      return record.message.type === MsgEnum.MERGE ? openMergedMessage(record) : openMessageFile(record)
    case 'reveal':
      return revealMessageFile(record)
    case 'preview':
      return previewMessage(record)
  }
}
