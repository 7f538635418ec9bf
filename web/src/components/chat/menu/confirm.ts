// Confirmations of the chat column, through the application's own dialog.

import { i18n } from '@/i18n'
import { deleteMessages, deleteMessage } from '@/services/chat/messageActions'
import type { MessageRecord } from '@/services/chat/types'

type Dialog = { warning(options: Record<string, unknown>): unknown }
let dialog: Dialog | null = null

/** The chat column hands in the dialog service of its component tree. */
export function setMenuDialog(service: Dialog | null): void {
  dialog = service
}

/** Asks with the app's dialog; answers true when the user agreed. */
export function ask(content: string, positive = i18n.global.t('msgMenu.confirm')): Promise<boolean> {
  if (!dialog) return Promise.resolve(true)
  return new Promise((resolve) => {
    dialog!.warning({
      title: '',
      content,
      positiveText: positive,
      negativeText: i18n.global.t('msgMenu.cancel'),
      onPositiveClick: () => resolve(true),
      onNegativeClick: () => resolve(false),
      onClose: () => resolve(false),
      onMaskClick: () => resolve(false),
      onEsc: () => resolve(false),
    })
  })
}

/** Deletes one message or several after the user agreed. */
export async function confirmDelete(records: MessageRecord[]): Promise<boolean> {
  const t = i18n.global.t
  const text = records.length === 1 ? t('msgMenu.confirmDelete') : t('msgMenu.confirmDeleteMany', { n: records.length })
  if (!(await ask(text, t('msgMenu.delete')))) return false
  return records.length === 1 ? deleteMessage(records[0]!) : deleteMessages(records)
}
